#pragma once
// Hobby resolution for a name the author typed in: the cheap exact-name check before any
// validation, and acting on the validation's verdict.

#include "lib/task_graph/task_graph.hpp"
#include "src/db/pool.hpp"

namespace zv::pipeline {

// An existing hobby, or a name that exactly matches a stored one, resolves the hobby
// ("hobby_result" "duplicate"); otherwise the name, its language and the similar stored
// names are left for the validation. Never ends the flow.
class PrepareHobbyTask final : public task_graph::Task {
 public:
  explicit PrepareHobbyTask(db::PoolPtr pool) : pool_(std::move(pool)) {}
  std::string id() const override { return "prepare_hobby"; }
  task_graph::TaskRun run(task_graph::ContextPtr context) const override;

 private:
  db::PoolPtr pool_;
};

// ValidNew: "hobby_result" "new". Invalid: the job is rejected with the verdict's reason.
// Duplicate: the name becomes one more name of that hobby in the post's language (or the job
// is rejected when it cannot). Error: the run fails.
class AddHobbyTask final : public task_graph::Task {
 public:
  explicit AddHobbyTask(db::PoolPtr pool) : pool_(std::move(pool)) {}
  std::string id() const override { return "add_hobby"; }
  task_graph::TaskRun run(task_graph::ContextPtr context) const override;

 private:
  db::PoolPtr pool_;
};

}  // namespace zv::pipeline
