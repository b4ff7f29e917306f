#pragma once
// The small tasks of the graphs that touch nothing outside the flow context.

#include "lib/task_graph/task_graph.hpp"

namespace zv::pipeline {

// Where every new flow starts; reads and writes nothing.
class EntryRouterTask final : public task_graph::Task {
 public:
  std::string id() const override { return "entry_router"; }
  task_graph::TaskRun run(task_graph::ContextPtr context) const override;
};

// The local-development graph's turn between an existing and a proposed hobby.
class LocalDevRouterTask final : public task_graph::Task {
 public:
  std::string id() const override { return "local_dev_router"; }
  task_graph::TaskRun run(task_graph::ContextPtr context) const override;
};

// Stands in for the language model's validation in the local-development graph: every
// proposed name is a valid new hobby.
class MarkHobbyValidTask final : public task_graph::Task {
 public:
  std::string id() const override { return "mark_hobby_valid"; }
  task_graph::TaskRun run(task_graph::ContextPtr context) const override;
};

}  // namespace zv::pipeline
