// Jobs per second through the full graph (existing hobby, no picture, one tag) with one
// poller and every outside service answered at once by a loopback stub, against the
// local-development graph on the same jobs in the same run. Needs ZV_PG_HOST / ZV_PG_PORT /
// ZV_PG_USER.
#include "lib/http_client/loopback_server.hpp"
#include "src/pipeline/assembly.hpp"
#include "src/pipeline/job_payload.hpp"
#include "src/pipeline/jobs_poller.hpp"
#include "src/pipeline/language_detection/language_detection.hpp"
#include "src/pipeline/resolution/resolution_tasks.hpp"
#include "src/pipeline/screening/screening_tasks.hpp"
#include "bench/support/job_rate.hpp"
#include "tests/support/pg_test_support.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace zv;
using http_client::testing::Reply;

// Measures what the full job graph costs compared with the local one when the outside services
// take almost no time. A Stub answers the HTTP calls from loopback and carries a configuration
// that points at itself. run_graph builds one of the two graphs over a new database, lets a single
// poller empty the queue on its own thread, and returns the listing rate. The benchmark function
// shares one Stub among the runs, alternates the graphs and averages their rates.
constexpr int kJobs = 200;

config::JobQueueConfig queue_config() { return zv::bench::fast_queue_config(); }

// All the services share one server and are told apart by path alone. The generateContent path
// contains the model name, so the model "m" in the relevance settings has to match it. The Lakera
// entry takes the complete URL, while the others get just the base address.
struct Stub {
  Stub() {
    stub.script("/detect", {Reply::json(R"({"success": true, "results": [{"language_code": "en", "probability": 1}]})")});
    stub.script("/v2/guard", {Reply::json(R"({"results": []})")});
    stub.script("/v1/moderations", {Reply::json(R"({"results": [{"flagged": false, "categories": {}}]})")});
    stub.script("/models/m:generateContent",
                {Reply::json(R"({"candidates": [{"content": {"parts": [{"text": "{\"is_relevant\": true}"}]}}]})")});
    config.languagelayer_config = {stub.base_url(), "k"};
    config.lakera_config = {stub.base_url() + "/v2/guard", "k", 5, {}};
    config.openai_config.base_url = stub.base_url();
    config.offer_hobby_relevance_config = {"k", stub.base_url(), "m", 5};
    config.hobby_validation_config = {"k", "m", stub.base_url(), 5};
    config.borderline_duplicate_config = {"k", stub.base_url(), "m", std::nullopt, 5};
    config.together_ai_config = {"k", stub.base_url(), "m", 5};
    config.nlpcloud_config = {"k", stub.base_url(), "m", 5};
    config.available_languages_config = {"en", "es", "pt", "ru", "uk"};
  }
  http_client::testing::LoopbackServer stub;
  config::AppConfig config;
};

double listing_rate(const pg_test::TestDatabase& db) { return zv::bench::listing_rate(db, kJobs); }

// Returns 0 if the outside-service tasks cannot be built. Apart from the graph and the flag passed
// to the poller, both kinds go through the same steps.
double run_graph(bool full, Stub& services) {
  auto db = pg_test::TestDatabase::create({.seed = true});
  pg_test::queue_chess_jobs(*db, kJobs);
  db->exec("ANALYZE");
  // Declared after the database and before the pool, so on return the pool is destroyed first,
  // then the io_context, then the database.
  asio::io_context io;
  auto pool = db::Pool::create(io.get_executor(), db::postgres_config(db->config()), std::nullopt, 4);
  task_graph::GraphPtr graph;
  if (full) {
    // The screening tasks take an S3 client as a dependency. This one has made-up credentials and
    // a loopback endpoint, so no real store is involved.
    auto store = s3::Client::create({.endpoint = "http://127.0.0.1:1", .region = "us-east-1",
                                     .credentials = {.access_key_id = "x", .secret_access_key = "x"}, .force_path_style = true},
                                    {});
    pipeline::OutsideServiceTasks outside;
    // The resolution tasks are added only if the screening tasks succeeded. Leaving here is
    // simple, as neither the poller nor its thread exists yet.
    if (!pipeline::add_screening_tasks(outside, services.config,
                                       {pool, std::make_shared<const s3::Client>(std::move(*store))}) ||
        !pipeline::add_resolution_tasks(outside, services.config, pool)) {
      return 0.0;
    }
    graph = pipeline::build_full_graph(pipeline::CommonTasks::create(pool), outside);
  } else {
    graph = pipeline::build_local_dev_graph(pipeline::CommonTasks::create(pool));
  }
  auto shutdown = channel::make_broadcast().first;
  // The flag is the opposite of full, so it is set exactly when the local graph is used and has to
  // change together with the graph above.
  pipeline::JobsPollerSetup setup{pipeline::make_worker_id(),
                                  std::make_shared<JobsRepository>(pool, queue_config()),
                                  graph,
                                  std::make_shared<GraphFlowSessionStore>(pool),
                                  pool,
                                  pipeline::final_add_offer_msg_reader(),
                                  !full,
                                  pipeline::PollerOptions::from_config(queue_config())};
  // Queued before the thread starts, so that run() finds work and does not return straight away.
  asio::co_spawn(io, pipeline::jobs_poller(std::move(setup), shutdown.subscribe()), asio::detached);
  std::thread thread([&] { io.run(); });
  bench::wait_for_empty_queue(*db, 100ms);
  (void)shutdown.send();
  // run() returns once the poller has ended. The thread uses io by reference, so it must be
  // finished before this function returns.
  thread.join();
  return listing_rate(*db);
}

void BM_FullGraphJobs(benchmark::State& state) {
  if (!pg_test::server_from_env()) {
    state.SkipWithError("ZV_PG_HOST is not set");
    for (auto _ : state) {
    }
    return;
  }
  ::unsetenv(pipeline::kLanguagelayerMockModeVariable.data());
  // Made once, outside the timed loop, so that starting the server is not repeated for each run.
  Stub services;
  // Rounds alternate the two graphs, so that both see the same load of a shared machine.
  const int rounds = std::getenv("ZV_BENCH_ROUNDS") ? std::max(1, std::atoi(std::getenv("ZV_BENCH_ROUNDS"))) : 1;
  double full = 0, local = 0;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      double load = 0;
      ::getloadavg(&load, 1);
      // Both calls get the services, but just the full graph reads their configuration.
      const double a = run_graph(true, services);
      const double b = run_graph(false, services);
      // With a single round this line would repeat the summary printed at the end.
      if (rounds > 1) {
        std::printf("  round %d (load %.1f): full graph %.0f/s, local-development graph %.0f/s (ratio %.2f)\n",
                    round + 1, load, a, b, b > 0 ? a / b : 0.0);
        std::fflush(stdout);
      }
      // Adds each round's share of the mean: with two rounds, 80 and 100 jobs/s add up to 40 + 50
      // = 90.
      full += a / rounds;
      local += b / rounds;
    }
  }
  state.counters["full_graph_jobs_per_s"] = full;
  state.counters["local_graph_jobs_per_s"] = local;
  std::printf("%d jobs, one poller: full graph with instant stubs %.0f/s, local-development graph %.0f/s (ratio %.2f)\n",
              kJobs, full, local, local > 0 ? full / local : 0.0);
}
// Fixed at one iteration because the sums are not reset between iterations.
BENCHMARK(BM_FullGraphJobs)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
