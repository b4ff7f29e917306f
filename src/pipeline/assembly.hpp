#pragma once
// The one place where the task graphs are put together at start-up: the local-development
// graph, which needs no outside service, or the full graph, which screens each post and
// resolves its hobby through the outside services.

#include "lib/task_graph/task_graph.hpp"
#include "src/core/config/app_config.hpp"
#include "src/core/error/app_error.hpp"
#include "src/db/pool.hpp"
#include "src/repositories/graph_flow_session_store.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>

namespace zv::pipeline {

inline constexpr std::string_view kGraphId = "add_offer_graph";
inline constexpr std::chrono::seconds kTaskTimeLimit{300};

// The tasks both graphs share.
struct CommonTasks {
  task_graph::TaskPtr prepare_hobby;
  task_graph::TaskPtr add_hobby;
  task_graph::TaskPtr insert_hobby;
  task_graph::TaskPtr add_offer;

  static CommonTasks create(db::PoolPtr pool);
};

// The full graph's tasks that call outside services. `build_full_graph` leaves out one that is
// not there (the edges still name it: a flow that reaches it fails its step), and the fan-out
// node without the translation task; `assemble_pipeline` refuses such a graph.
struct OutsideServiceTasks {
  task_graph::TaskPtr language_detection;
  task_graph::TaskPtr lakera_detection;
  task_graph::TaskPtr prohibited_content;
  task_graph::TaskPtr offer_hobby_relevance;
  task_graph::TaskPtr validate_hobby;
  task_graph::TaskPtr advanced_duplicate_detection;
  task_graph::TaskPtr hobby_translation;
};

task_graph::GraphPtr build_local_dev_graph(const CommonTasks& tasks);
task_graph::GraphPtr build_full_graph(const CommonTasks& tasks, const OutsideServiceTasks& outside);

struct Pipeline {
  task_graph::GraphPtr graph;
  std::shared_ptr<GraphFlowSessionStore> sessions;
};

// Creates the outside-service tasks (and their clients); called for the full graph only.
using OutsideServiceFactory = std::function<std::expected<OutsideServiceTasks, AppError>()>;

// The graph that `enable_local_dev_mode` selects and the flow-session store, both over the
// second pool. The error is the failure to create an outside-service client, or a full graph
// that lacks a task its edges name (the text names each one).
std::expected<Pipeline, AppError> assemble_pipeline(const config::AppConfig& config, db::PoolPtr second_pool,
                                                    const OutsideServiceFactory& outside = {});

}  // namespace zv::pipeline
