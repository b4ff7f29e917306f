#include "src/pipeline/assembly.hpp"

#include "src/pipeline/flow_context.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <mutex>

namespace zv::pipeline {
namespace {

using task_graph::TaskResult;
using task_graph::TaskRun;

// Notes its id and writes what the real task would leave for the routing.
class StandIn final : public task_graph::Task {
 public:
  // The trail and the mutex are kept by reference, so the Walk that owns them must outlive each
  // graph holding this task.
  StandIn(std::string id, std::vector<std::string>& trail, std::mutex& mutex, std::map<std::string, Json> writes = {},
          task_graph::NextAction next = task_graph::NextAction::Continue)
      : id_(std::move(id)), trail_(trail), mutex_(mutex), writes_(std::move(writes)), next_(next) {}
  std::string id() const override { return id_; }
  TaskRun run(task_graph::ContextPtr context) const override {
    {
      // The children of the fan-out share one trail, so appending takes the lock. The inner block
      // releases it before the context is written.
      std::lock_guard lock(mutex_);
      trail_.push_back(id_);
    }
    for (const auto& [k, v] : writes_) context->set_json(k, v);
    co_return TaskResult{id_, std::nullopt, next_};
  }

 private:
  std::string id_;
  std::vector<std::string>& trail_;
  std::mutex& mutex_;
  std::map<std::string, Json> writes_;
  task_graph::NextAction next_;
};

struct Walk {
  std::vector<std::string> trail;
  std::mutex mutex;

  task_graph::TaskPtr stand_in(std::string id, std::map<std::string, Json> writes = {},
                               task_graph::NextAction next = task_graph::NextAction::Continue) {
    return std::make_shared<StandIn>(std::move(id), trail, mutex, std::move(writes), next);
  }
  CommonTasks common(std::map<std::string, Json> add_hobby_writes = {{"hobby_result", "new"}}) {
    return CommonTasks{stand_in("prepare_hobby"), stand_in("add_hobby", std::move(add_hobby_writes)),
                       stand_in("insert_hobby"), stand_in("add_offer", {}, task_graph::NextAction::End)};
  }
  // Runs a fresh flow to its end.
  void run(task_graph::GraphPtr graph, std::map<std::string, Json> presets) {
    // io.run() comes back only when the coroutine has no work left, so the locals it captures by
    // reference are still alive throughout.
    boost::asio::io_context io;
    auto store = std::make_shared<task_graph::InMemorySessionStore>();
    task_graph::Runner runner(graph, store);
    // Named: the coroutine reads its captures through the lambda, which must outlive it.
    auto flow = [&]() -> boost::asio::awaitable<void> {
      auto context = std::make_shared<FlowContext>(std::move(presets), task_graph::ChatHistory(kChatHistoryLimit));
      task_graph::Session session{"job", "default", *graph->start_task(), std::nullopt, context};
      // The runner finds the session by its id, "job", so it must be in the store before the first
      // step.
      co_await store->save(std::move(session));
      // The bound stops a routing loop from hanging the test. The longest walk, at one task per
      // step, takes eleven: entry_router, nine stages and the fan-out.
      for (int i = 0; i < 20; ++i) {
        auto step = co_await runner.step("job");
        if (!step) {
          // A failed step goes into the trail as text, so a test can compare a failure in the same
          // way as a route.
          trail.push_back("error: " + step.error().debug());
          co_return;
        }
        if (step->status != task_graph::StepResult::Status::Paused) co_return;
      }
    };
    boost::asio::co_spawn(io, flow(), boost::asio::detached);
    io.run();
  }
};

TEST(PipelineAssembly, LocalGraphHoldsItsSevenTasksAndStartsAtTheEntry) {
  Walk w;
  auto graph = build_local_dev_graph(w.common());
  EXPECT_EQ(graph->id(), "add_offer_graph");
  EXPECT_EQ(graph->task_time_limit(), std::chrono::seconds(300));
  EXPECT_EQ(graph->start_task(), "entry_router");
  auto ids = graph->task_ids();
  EXPECT_EQ(ids, (std::vector<std::string>{"add_hobby", "add_offer", "entry_router", "insert_hobby", "local_dev_router",
                                           "mark_hobby_valid", "prepare_hobby"}));
}

TEST(PipelineAssembly, LocalGraphRoutesByHobby) {
  struct Case {
    const char* name;
    std::map<std::string, Json> presets;
    std::map<std::string, Json> add_hobby_writes;
    std::vector<std::string> trail;
  };
  const std::vector<Case> cases = {
      {"existing hobby", {{"hobby_route", "existing"}}, {}, {"add_offer"}},
      {"new hobby", {{"hobby_route", "custom"}, {"source_hobby_name", "Padel"}}, {{"hobby_result", "new"}},
       {"prepare_hobby", "add_hobby", "insert_hobby", "add_offer"}},
      {"resolved as duplicate", {{"hobby_route", "custom"}, {"source_hobby_name", "Padel"}},
       {{"hobby_result", "duplicate"}}, {"prepare_hobby", "add_hobby", "add_offer"}},
      {"result not a text", {{"hobby_route", "custom"}, {"source_hobby_name", "Padel"}}, {{"hobby_result", 1}},
       {"prepare_hobby", "add_hobby", "add_offer"}},
  };
  for (const auto& c : cases) {
    // A new Walk for each case starts with an empty trail.
    Walk w;
    w.run(build_local_dev_graph(w.common(c.add_hobby_writes)), c.presets);
    EXPECT_EQ(w.trail, c.trail) << c.name;  // the routers and mark_hobby_valid are the real ones
  }
}

TEST(PipelineAssembly, FullGraphWalksEveryStageAndEndsInTheFanOut) {
  Walk w;
  OutsideServiceTasks outside{w.stand_in("language_detection", {{"detected_language", "en"}}),
                              w.stand_in("lakera_detection"),
                              w.stand_in("prohibited_content"),
                              w.stand_in("offer_hobby_relevance", {{"hobby_route", "custom"}}),
                              w.stand_in("validate_hobby"),
                              w.stand_in("advanced_duplicate_detection", {{"hobby_id", nullptr}}),
                              w.stand_in("hobby_translation")};
  auto graph = build_full_graph(w.common(), outside);
  // Four common tasks and seven outside ones, plus entry_router and the fan-out node. The last two
  // write nothing to the trail, which leaves eleven entries there.
  EXPECT_EQ(graph->task_ids().size(), 13u);
  w.run(graph, {{"hobby_route", "existing"}});
  ASSERT_EQ(w.trail.size(), 11u);
  EXPECT_EQ(std::vector<std::string>(w.trail.begin(), w.trail.begin() + 9),
            (std::vector<std::string>{"language_detection", "lakera_detection", "prohibited_content",
                                      "offer_hobby_relevance", "prepare_hobby", "validate_hobby", "add_hobby",
                                      "advanced_duplicate_detection", "insert_hobby"}));
  // The fan-out fixes no order between its two children, so their entries are sorted before the
  // comparison.
  std::vector<std::string> together(w.trail.begin() + 9, w.trail.end());
  std::sort(together.begin(), together.end());
  EXPECT_EQ(together, (std::vector<std::string>{"add_offer", "hobby_translation"}));
}

TEST(PipelineAssembly, FullGraphWithoutItsOutsideTasksFailsAtTheFirstMissingOne) {
  Walk w;
  // Building the graph directly bypasses the completeness check of assemble_pipeline. The entry
  // router still runs, and the error comes when the flow reaches the first absent task.
  w.run(build_full_graph(w.common(), OutsideServiceTasks{}), {{"hobby_route", "existing"}});
  EXPECT_EQ(w.trail, std::vector<std::string>{R"(error: TaskNotFound("language_detection"))"});
}

TEST(PipelineAssembly, TheFullGraphWithATaskMissingRefusesToStartNamingIt) {
  boost::asio::io_context io;
  config::DatabaseConfig database;
  database.host = "127.0.0.1";
  database.port = 1;
  // No graph is run in this test, so no task asks this pool for a connection.
  auto pool = db::Pool::create(io.get_executor(), db::postgres_config(database), std::nullopt, 1);
  config::AppConfig config;
  config.enable_local_dev_mode = false;
  Walk w;
  // Makes a new set on each call, so a case can clear one task without touching the others.
  auto all = [&] {
    return OutsideServiceTasks{w.stand_in("language_detection"), w.stand_in("lakera_detection"),
                               w.stand_in("prohibited_content"),  w.stand_in("offer_hobby_relevance"),
                               w.stand_in("validate_hobby"),      w.stand_in("advanced_duplicate_detection"),
                               w.stand_in("hobby_translation")};
  };
  struct Case {
    std::string name;
    OutsideServiceFactory outside;
    std::string missing;  // empty: it starts
  };
  // The expected names follow the order of the edges. The absent translation task shows up as
  // hobby_translation_and_add_offer, because the edge names the fan-out node.
  const Case cases[] = {
      {"every task", [&]() -> std::expected<OutsideServiceTasks, AppError> { return all(); }, ""},
      {"no service factory", {},
       "language_detection, lakera_detection, prohibited_content, offer_hobby_relevance, validate_hobby, "
       "advanced_duplicate_detection, hobby_translation_and_add_offer"},
      {"validation missing",
       [&]() -> std::expected<OutsideServiceTasks, AppError> {
         auto tasks = all();
         tasks.validate_hobby = nullptr;
         return tasks;
       },
       "validate_hobby"},
  };
  for (const auto& c : cases) {
    auto assembled = assemble_pipeline(config, pool, c.outside);
    if (c.missing.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a pipeline.
      EXPECT_TRUE(assembled) << c.name << ": " << assembled.error().display();
      continue;
    }
    ASSERT_FALSE(assembled) << c.name;
    // Only the end is compared, which leaves open what display() puts in front and still proves
    // that no further id follows the expected ones.
    EXPECT_TRUE(assembled.error().display().ends_with(
        "task graph add_offer_graph cannot start: no task was created for " + c.missing))
        << c.name << ": " << assembled.error().display();
  }
}

}  // namespace
}  // namespace zv::pipeline
