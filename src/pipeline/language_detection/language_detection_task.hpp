#pragma once
// The first screening task of the full graph: detects the post's language, writes it under
// "detected_language" and continues; a post whose language cannot be determined is rejected;
// a failing service fails the run, which the poller retries.

#include "lib/task_graph/task_graph.hpp"
#include "src/db/pool.hpp"
#include "src/pipeline/language_detection/language_detection.hpp"
#include "src/pipeline/payload/final_add_offer_msg.hpp"

#include <optional>
#include <string>

namespace zv::pipeline {

inline constexpr std::string_view kLanguageDetectionTaskId = "language_detection";

// What detection reads of the job payload.
LanguageDetectionPost language_detection_post(const FinalAddOfferMsg& payload);

class LanguageDetectionTask final : public task_graph::Task {
 public:
  LanguageDetectionTask(LanguageDetector detector, db::PoolPtr pool)
      : detector_(std::move(detector)), pool_(std::move(pool)) {}
  std::string id() const override { return std::string(kLanguageDetectionTaskId); }
  task_graph::TaskRun run(task_graph::ContextPtr context) const override;

 private:
  LanguageDetector detector_;
  db::PoolPtr pool_;
};

}  // namespace zv::pipeline
