/*
 * Wires tasks into one of two graphs and pairs the chosen graph with a session store over the same
 * pool. Building and checking are separate steps: the full graph gets its complete set of edges
 * even when some tasks are null, and complete_graph then compares those edges with the registered
 * tasks before the graph is handed out. The local graph registers each task it names, so it skips
 * that check. In both graphs an existing hobby goes straight to add_offer, while a custom one
 * passes through preparation and duplicate checks first.
 */
#include "src/pipeline/assembly.hpp"

#include "src/pipeline/flow_context.hpp"
#include "src/pipeline/insert_hobby_task.hpp"
#include "src/pipeline/add_offer_task.hpp"
#include "src/pipeline/hobby_tasks.hpp"
#include "src/pipeline/router_tasks.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace zv::pipeline {

namespace {

// A null pointer means the task was not created. Skipping it leaves its edges in place, and that
// mismatch is what complete_graph looks for.
void add_if_present(task_graph::Graph& graph, const task_graph::TaskPtr& task) {
  if (task) graph.add_task(task);
}

// A task that an edge names but the graph lacks would fail every job that reaches it, so the
// start refuses such a graph and names what is missing.
std::expected<task_graph::GraphPtr, AppError> complete_graph(task_graph::GraphPtr graph) {
  // Ids are kept in the order the edges first name them, each once: language_detection ends the
  // first edge and starts the second, yet is listed a single time.
  std::vector<std::string> missing;
  for (const auto& edge : graph->edges()) {
    for (const auto* id : {&edge.from, &edge.to}) {
      if (!graph->task(*id) && std::find(missing.begin(), missing.end(), *id) == missing.end()) missing.push_back(*id);
    }
  }
  if (missing.empty()) return graph;
  return std::unexpected(AppError::unexpected(fmt::format(
      "task graph {} cannot start: no task was created for {}", graph->id(), fmt::join(missing, ", "))));
}

}  // namespace

CommonTasks CommonTasks::create(db::PoolPtr pool) {
  // The pool is passed as a copy to each constructor. Moving it into one of them could leave the
  // others with an empty pointer.
  return CommonTasks{std::make_shared<PrepareHobbyTask>(pool), std::make_shared<AddHobbyTask>(pool),
                     std::make_shared<InsertHobbyTask>(pool), std::make_shared<AddOfferTask>(pool)};
}

task_graph::GraphPtr build_local_dev_graph(const CommonTasks& tasks) {
  auto graph = std::make_shared<task_graph::Graph>(std::string(kGraphId), kTaskTimeLimit);
  graph->add_task(std::make_shared<EntryRouterTask>())
      .add_task(std::make_shared<LocalDevRouterTask>())
      .add_task(tasks.prepare_hobby)
      .add_task(std::make_shared<MarkHobbyValidTask>())
      .add_task(tasks.add_hobby)
      .add_task(tasks.insert_hobby)
      .add_task(tasks.add_offer);
  // In a conditional edge the first target is taken when the condition holds and the second
  // otherwise. A missing hobby_route therefore leads to add_offer, the same as "existing". Here
  // mark_hobby_valid takes the place that validate_hobby has in the full graph.
  graph->add_edge("entry_router", "local_dev_router")
      .add_conditional_edge("local_dev_router", is_custom_hobby_route, "prepare_hobby", "add_offer")
      .add_conditional_edge("prepare_hobby", is_duplicate_hobby_result, "add_offer", "mark_hobby_valid")
      .add_edge("mark_hobby_valid", "add_hobby")
      .add_conditional_edge("add_hobby", is_new_hobby_result, "insert_hobby", "add_offer")
      .add_edge("insert_hobby", "add_offer");
  graph->set_start_task("entry_router");
  return graph;
}

task_graph::GraphPtr build_full_graph(const CommonTasks& tasks, const OutsideServiceTasks& outside) {
  auto graph = std::make_shared<task_graph::Graph>(std::string(kGraphId), kTaskTimeLimit);
  graph->add_task(std::make_shared<EntryRouterTask>());
  add_if_present(*graph, outside.language_detection);
  add_if_present(*graph, outside.lakera_detection);
  add_if_present(*graph, outside.prohibited_content);
  add_if_present(*graph, outside.offer_hobby_relevance);
  graph->add_task(tasks.prepare_hobby);
  add_if_present(*graph, outside.validate_hobby);
  graph->add_task(tasks.add_hobby);
  add_if_present(*graph, outside.advanced_duplicate_detection);
  graph->add_task(tasks.insert_hobby);
  // The fan-out node holds the translation task as a child, so it can't be built without it. The
  // edge from insert_hobby then points at nothing, and the start-up error names the node, not
  // hobby_translation.
  if (outside.hobby_translation) {
    graph->add_task(std::make_shared<task_graph::FanOutTask>(
        "hobby_translation_and_add_offer", std::vector<task_graph::TaskPtr>{outside.hobby_translation, tasks.add_offer}));
    graph->add_task(outside.hobby_translation);
  }
  // Registered on its own as well as inside the fan-out, because four conditional edges lead here
  // directly when no hobby has to be inserted.
  graph->add_task(tasks.add_offer);
  graph->add_edge("entry_router", "language_detection")
      .add_edge("language_detection", "lakera_detection")
      .add_edge("lakera_detection", "prohibited_content")
      .add_edge("prohibited_content", "offer_hobby_relevance")
      .add_conditional_edge("offer_hobby_relevance", is_custom_hobby_route, "prepare_hobby", "add_offer")
      .add_conditional_edge("prepare_hobby", is_duplicate_hobby_result, "add_offer", "validate_hobby")
      .add_edge("validate_hobby", "add_hobby")
      .add_conditional_edge("add_hobby", is_new_hobby_result, "advanced_duplicate_detection", "add_offer")
      .add_conditional_edge("advanced_duplicate_detection", has_hobby_id, "add_offer", "insert_hobby")
      .add_edge("insert_hobby", "hobby_translation_and_add_offer");
  graph->set_start_task("entry_router");
  return graph;
}

std::expected<Pipeline, AppError> assemble_pipeline(const config::AppConfig& config, db::PoolPtr second_pool,
                                                    const OutsideServiceFactory& outside) {
  auto sessions = std::make_shared<GraphFlowSessionStore>(second_pool);
  auto tasks = CommonTasks::create(second_pool);
  // Returns before the factory is called, so local mode creates no outside-service client.
  if (config.enable_local_dev_mode) return Pipeline{build_local_dev_graph(tasks), std::move(sessions)};
  OutsideServiceTasks outside_tasks;
  // Calling an empty std::function would throw. Without a factory all the pointers stay null and
  // complete_graph turns that into an ordinary error.
  if (outside) {
    auto created = outside();
    if (!created) return std::unexpected(std::move(created.error()));
    outside_tasks = std::move(*created);
  }
  auto graph = complete_graph(build_full_graph(tasks, outside_tasks));
  if (!graph) return std::unexpected(std::move(graph.error()));
  return Pipeline{std::move(*graph), std::move(sessions)};
}

}  // namespace zv::pipeline
