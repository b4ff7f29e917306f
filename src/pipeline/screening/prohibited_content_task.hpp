#pragma once
// The third screening task of the full graph: the post's text and picture go to the
// moderation service; an approved post continues, a rejected one is recorded and its flow
// ends, and a failed check fails the run, which the poller retries.

#include "lib/task_graph/task_graph.hpp"
#include "src/db/pool.hpp"
#include "src/pipeline/screening/moderation_service.hpp"

#include <memory>

namespace zv::pipeline {

inline constexpr std::string_view kProhibitedContentTaskId = "prohibited_content";

class ProhibitedContentTask final : public task_graph::Task {
 public:
  ProhibitedContentTask(std::shared_ptr<const ModerationService> moderation, db::PoolPtr pool)
      : moderation_(std::move(moderation)), pool_(std::move(pool)) {}
  std::string id() const override { return std::string(kProhibitedContentTaskId); }
  task_graph::TaskRun run(task_graph::ContextPtr context) const override;

 private:
  std::shared_ptr<const ModerationService> moderation_;
  db::PoolPtr pool_;
};

}  // namespace zv::pipeline
