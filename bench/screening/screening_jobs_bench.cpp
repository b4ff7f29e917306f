// Screened jobs per second: the full graph with the four screening services answering at once
// from a loopback stub, against the local-development graph (no screening) in the same run,
// one poller each, the same existing-hobby jobs. Needs ZV_PG_HOST / ZV_PG_PORT / ZV_PG_USER.
#include "lib/http_client/loopback_server.hpp"
#include "src/pipeline/assembly.hpp"
#include "src/pipeline/job_payload.hpp"
#include "src/pipeline/jobs_poller.hpp"
#include "src/pipeline/language_detection/language_detection.hpp"
#include "src/pipeline/screening/screening_tasks.hpp"
#include "bench/support/job_rate.hpp"
#include "tests/support/pg_test_support.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace zv;
using http_client::testing::LoopbackServer;
using http_client::testing::Reply;

// Splits the cost of screening into the extra graph steps and the work done in them. The same jobs
// are drained three times per round: through the local graph, through the full graph with tasks
// that do next to nothing, and through the full graph with the real screening tasks talking to a
// loopback server. run_graph does one such drain with its own database, server and poller and
// returns the listing rate. The benchmark function averages each kind over the rounds and prints
// the ratios to the local graph.
constexpr int kJobs = 200;
constexpr int kRounds = 2;

// The server and the settings that lead to it live together, so the addresses in config hold as
// long as the object does. The model name "bench" appears both in the generateContent path and in
// the relevance settings and must be the same in the two. The guard reply uses the detector type
// for which the settings list a level.
struct InstantServices {
  InstantServices() {
    stub.script("/detect", {Reply::json(R"({"success": true, "results": [{"language_code": "en", "probability": 0.98}]})")});
    stub.script("/v2/guard", {Reply::json(R"({"results": [{"detector_type": "prompt_attack", "result": "l5_unlikely"}]})")});
    stub.script("/v1/moderations", {Reply::json(R"({"results": [{"flagged": false, "categories": {"hate": false}}]})")});
    stub.script("/models/bench:generateContent",
                {Reply::json(R"({"candidates": [{"content": {"parts": [{"text": "{\"is_relevant\": true}"}]}}]})")});
    config.languagelayer_config = {stub.base_url(), "k"};
    config.lakera_config = {stub.base_url() + "/v2/guard", "k", 5, {{"prompt_attack", config::LakeraConfidenceLevel::L2VeryLikely}}};
    config.openai_config.api_key = "k";
    config.openai_config.base_url = stub.base_url();
    config.offer_hobby_relevance_config = {"k", stub.base_url(), "bench", 5};
  }
  LoopbackServer stub;
  config::AppConfig config;
};

// Continues at once (language detection leaves "en" as the real one would): the full graph's
// shape without its services, to tell the cost of the extra steps from the cost of the calls.
class PassThrough final : public task_graph::Task {
 public:
  // The id makes one class serve for four different tasks: the graph sees each instance under the
  // name it was given.
  explicit PassThrough(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }
  // A coroutine that reads id_ through this, so the task has to outlive the run; the shared
  // pointers given to the graph's task set are what own it.
  task_graph::TaskRun run(task_graph::ContextPtr context) const override {
    // The one task that leaves something in the context; the other three ids pass through without
    // a trace.
    if (id_ == "language_detection") context->set<std::string>("detected_language", "en");
    co_return task_graph::TaskResult::continue_with(id_);
  }

 private:
  std::string id_;
};

// FullPassThrough has the full graph's steps without its service calls, and so sits between the
// other two in cost.
enum class Graph { Local, FullPassThrough, Full };

double run_graph(Graph kind) {
  // True for the pass-through kind as well. That is why the branches below test for
  // FullPassThrough first; in the other order it would get the real tasks.
  const bool full = kind != Graph::Local;
  auto db = pg_test::TestDatabase::create({.seed = true});
  pg_test::queue_chess_jobs(*db, kJobs);
  db->exec("ANALYZE");
  // Created for each kind, though just Graph::Full calls it, so the set-up is alike. It is
  // declared before the io_context and so outlives it.
  InstantServices services;
  asio::io_context io;
  auto pool = db::Pool::create(io.get_executor(), db::postgres_config(db->config()), std::nullopt, 4);
  auto common = pipeline::CommonTasks::create(pool);
  task_graph::GraphPtr graph;
  if (kind == Graph::FullPassThrough) {
    pipeline::OutsideServiceTasks outside;
    // Each instance carries the name of the slot it fills. The language task depends on this,
    // since run() compares its id.
    outside.language_detection = std::make_shared<PassThrough>("language_detection");
    outside.lakera_detection = std::make_shared<PassThrough>("lakera_detection");
    outside.prohibited_content = std::make_shared<PassThrough>("prohibited_content");
    outside.offer_hobby_relevance = std::make_shared<PassThrough>("offer_hobby_relevance");
    graph = pipeline::build_full_graph(common, outside);
  } else if (full) {
    auto store = s3::Client::create({.endpoint = "http://127.0.0.1:1", .region = "us-east-1",
                                     .credentials = {.access_key_id = "k", .secret_access_key = "s"}},
                                    {});
    pipeline::OutsideServiceTasks outside;
    // Failure returns 0 before a poller or thread has been started.
    if (!pipeline::add_screening_tasks(outside, services.config,
                                       {pool, std::make_shared<const s3::Client>(std::move(*store))}))
      return 0.0;
    graph = pipeline::build_full_graph(common, outside);
  } else {
    graph = pipeline::build_local_dev_graph(common);
  }
  auto shutdown = channel::make_broadcast().first;
  // The flag before the options is false for both full kinds, so the pass-through run is treated
  // like the screened one and differs from it just in the tasks.
  pipeline::JobsPollerSetup setup{pipeline::make_worker_id(),
                                  std::make_shared<JobsRepository>(pool, bench::fast_queue_config()),
                                  graph,
                                  std::make_shared<GraphFlowSessionStore>(pool),
                                  pool,
                                  pipeline::final_add_offer_msg_reader(),
                                  !full,
                                  pipeline::PollerOptions::from_config(bench::fast_queue_config())};
  // The poller is queued and subscribed to the shutdown before the thread runs, so run() has work
  // from the start and the later send has a receiver.
  asio::co_spawn(io, pipeline::jobs_poller(std::move(setup), shutdown.subscribe()), asio::detached);
  std::thread thread([&] { io.run(); });
  // Counted from after the thread has started, so database and graph set-up do not use up any of
  // it. The steady clock does not jump when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  bench::wait_for_empty_queue(*db, 50ms, deadline);
  (void)shutdown.send();
  // The poller's thread must have ended before the locals it uses are destroyed and before the
  // rate is read.
  thread.join();
  return bench::listing_rate(*db, kJobs);
}

void BM_ScreenedJobsVsLocalGraph(benchmark::State& state) {
  if (!pg_test::server_from_env()) {
    state.SkipWithError("ZV_PG_HOST is not set");
    for (auto _ : state) {
    }
    return;
  }
  ::unsetenv(pipeline::kLanguagelayerMockModeVariable.data());
  double local = 0, steps = 0, full = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // The three kinds run back to back within a round, so a slow spell on the machine tends to
      // affect them all.
      const double a = run_graph(Graph::Local);
      const double b = run_graph(Graph::FullPassThrough);
      const double c = run_graph(Graph::Full);
      std::printf("  round %d: local-development graph %.0f jobs/s, full graph with pass-through screening %.0f, "
                  "with the screening tasks and instant stubs %.0f\n",
                  round + 1, a, b, c);
      // Dividing by the number of rounds here makes the finished sums means, which needs the loop
      // over state to run once.
      local += a / kRounds;
      steps += b / kRounds;
      full += c / kRounds;
    }
  }
  state.counters["local_graph_jobs_per_s"] = local;
  state.counters["pass_through_jobs_per_s"] = steps;
  state.counters["screened_jobs_per_s"] = full;
  // The two ratios are read together. At 100, 80 and 60 jobs/s for local, steps and full, a job
  // takes 10, 12.5 and about 16.7 ms, so the extra steps cost 2.5 ms and the screening tasks with
  // their calls about 4.2 ms more. A rate of zero for the local graph prints ratios of 0 instead
  // of dividing by it.
  std::printf("%d existing-hobby jobs, one poller: local-development graph %.0f/s; screened (full graph, instant "
              "stubs) %.0f/s, ratio %.3f (goal >= 0.5); the full graph's steps alone %.0f/s (ratio %.3f)\n",
              kJobs, local, full, local > 0 ? full / local : 0.0, steps, local > 0 ? steps / local : 0.0);
}
// One iteration already covers all the rounds, and further ones would add to the same means.
BENCHMARK(BM_ScreenedJobsVsLocalGraph)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
