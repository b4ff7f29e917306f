/*
 * Steps that call no outside service or database: two let the flow continue and change nothing,
 * the third writes a fixed verdict.
 */
#include "src/pipeline/router_tasks.hpp"

#include "src/pipeline/flow_context.hpp"
#include "src/pipeline/helpers.hpp"

#include <fmt/format.h>

namespace zv::pipeline {

TaskRun EntryRouterTask::run(task_graph::ContextPtr) const { co_return TaskResult::continue_with("Entry router"); }

TaskRun LocalDevRouterTask::run(task_graph::ContextPtr) const {
  co_return TaskResult::continue_with("Local dev router");
}

TaskRun MarkHobbyValidTask::run(task_graph::ContextPtr context) const {
  auto name = context->get<std::string>(keys::kSourceHobbyName);
  if (!name) co_return std::unexpected(missing_context_key(keys::kSourceHobbyName));
  // The name is read just to prove it was set and for the message; the verdict is ValidNew with
  // 1.0 whatever it says.
  context->set(std::string(keys::kHobbyValidationResult), HobbyValidationResult{HobbyValidationResult::ValidNew{1.0f}});
  co_return TaskResult::continue_with(fmt::format("Marked hobby '{}' as valid", *name));
}

}  // namespace zv::pipeline
