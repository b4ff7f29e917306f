#pragma once
// Creates a user-proposed hobby found to be new: its row and its first name, in the language
// it was given in, then names it in the flow context for the listing and the translation.

#include "lib/task_graph/task_graph.hpp"
#include "src/db/pool.hpp"

namespace zv::pipeline {

class InsertHobbyTask final : public task_graph::Task {
 public:
  explicit InsertHobbyTask(db::PoolPtr pool) : pool_(std::move(pool)) {}
  std::string id() const override { return "insert_hobby"; }
  task_graph::TaskRun run(task_graph::ContextPtr context) const override;

 private:
  db::PoolPtr pool_;
};

}  // namespace zv::pipeline
