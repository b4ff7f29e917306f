// Jobs per second through the local-development graph (existing hobby, no picture, one tag)
// with one poller, against pgbench running the same statements a job needs at one client;
// then four pollers, each on a runtime and pool of its own as four processes would be, for
// the scaling factor. Needs ZV_PG_HOST / ZV_PG_PORT / ZV_PG_USER.
#include "src/pipeline/assembly.hpp"
#include "src/pipeline/job_payload.hpp"
#include "src/pipeline/jobs_poller.hpp"
#include "bench/support/reference_run.hpp"
#include "bench/support/job_rate.hpp"
#include "tests/support/pg_test_support.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace zv;

// Compares two ways of draining a queue of identical jobs. Each measurement gets a new seeded
// database and fills its jobs table; then either the real pollers or pgbench with kScript empties
// it, and listing_rate works out the speed from that database. Both paths therefore end in the
// same calculation, and neither pgbench's own figures nor a stopwatch enter the result. The
// benchmark function at the end runs one measurement after another in each round and averages them
// over the rounds. kJobs sizes the queue, pgbench's transaction count and the rate, so the three
// have to stay in step.
constexpr int kJobs = 300;
// Rounds alternate ours and the references, so that both see the same load of a shared machine.
const int kRounds = std::getenv("ZV_BENCH_ROUNDS") ? std::max(1, std::atoi(std::getenv("ZV_BENCH_ROUNDS"))) : 2;

// One poller per runtime.
double run_pollers(int pollers) {
  // A database per call keeps the listings of an earlier measurement out of this one's rate.
  auto db = pg_test::TestDatabase::create({.seed = true});
  pg_test::queue_chess_jobs(*db, kJobs);
  // Comes after the queueing so that the planner's statistics count the queued jobs rather than an
  // empty table.
  db->exec("ANALYZE");
  // Members are destroyed in reverse order, so the pool goes before the io_context whose executor
  // it was created on. The thread has to be joined before that, since destroying a joinable
  // std::thread ends the process.
  struct Runtime {
    asio::io_context io;
    db::PoolPtr pool;
    channel::BroadcastSender shutdown = channel::make_broadcast().first;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Runtime>> runtimes;
  for (int i = 0; i < pollers; ++i) {
    // An io_context can be neither copied nor moved, and the thread started later keeps a pointer
    // to it. Holding each Runtime on the heap leaves that address unchanged while the vector
    // grows.
    auto r = std::make_unique<Runtime>();
    r->pool = db::Pool::create(r->io.get_executor(), db::postgres_config(db->config()), std::nullopt, 4);
    auto jobs = std::make_shared<JobsRepository>(r->pool, bench::fast_queue_config());
    pipeline::JobsPollerSetup setup{pipeline::make_worker_id(),
                                    jobs,
                                    pipeline::build_local_dev_graph(pipeline::CommonTasks::create(r->pool)),
                                    std::make_shared<GraphFlowSessionStore>(r->pool),
                                    r->pool,
                                    pipeline::final_add_offer_msg_reader(),
                                    true,
                                    pipeline::PollerOptions::from_config(bench::fast_queue_config())};
    // This only queues the poller; nothing runs until the io_context does. Spawning first also
    // gives run() work to do, as it would otherwise return at once. The subscription is taken
    // here, well before the shutdown is sent.
    asio::co_spawn(r->io, pipeline::jobs_poller(std::move(setup), r->shutdown.subscribe()), asio::detached);
    runtimes.push_back(std::move(r));
  }
  // A second loop, so that the threads start close together once every runtime is ready and no
  // poller gets a head start during the others' set-up.
  for (auto& r : runtimes) r->thread = std::thread([io = &r->io] { io->run(); });
  bench::wait_for_empty_queue(*db, 100ms);
  // Every poller is told to stop before the first join, so they wind down side by side.
  for (auto& r : runtimes) (void)r->shutdown.send();
  for (auto& r : runtimes) r->thread.join();
  // Releases the pools and their io_contexts while the database still exists, and before the rate
  // is read from it.
  runtimes.clear();
  return bench::listing_rate(*db, kJobs);
}

// The statements of one job as the poller and the graph send them: pickup and claim, the
// immediate heartbeat, the session read and first save, three steps (the poller's read, the
// runner's read and save), the listing with its tag lookup and link in a savepoint, then the
// session and job deletes.
constexpr const char* kScript = R"(BEGIN;
SELECT id, payload, created_at, claimed_at, claimed_by, attempts, last_error, trace_context FROM jobs WHERE (claimed_at IS NULL OR claimed_at < now() - interval '60 seconds') AND attempts < 6 ORDER BY created_at LIMIT 1 FOR UPDATE SKIP LOCKED \gset j_
UPDATE jobs SET claimed_at = now(), claimed_by = 'worker-bench', attempts   = attempts + 1 WHERE id = ANY(ARRAY[:j_id::uuid]);
COMMIT;
UPDATE jobs SET claimed_at = now() WHERE id = :j_id::uuid;
SELECT id, graph_id, current_task_id, status_message, context FROM graph_flow_sessions WHERE id = :j_id::text;
INSERT INTO graph_flow_sessions (id, graph_id, current_task_id, status_message, context) VALUES (:j_id::text, 'default', 'entry_router', NULL, jsonb_build_object('data', jsonb_build_object('final_add_offer_msg', :j_payload::jsonb, 'local_dev_mode', true, 'detected_language', 'en', 'is_lakera_flagged', false, 'is_prohibited_content_checked', true, 'is_relevance_checked', true, 'hobby_id', '9f08de4c-bcc5-5d77-9256-0a051cfb5f6e', 'hobby_route', 'existing'), 'chat_history', jsonb_build_object('messages', '[]'::jsonb, 'max_messages', 1000))) ON CONFLICT (id) DO UPDATE SET graph_id = EXCLUDED.graph_id, current_task_id = EXCLUDED.current_task_id, status_message = EXCLUDED.status_message, context = EXCLUDED.context;
SELECT id, graph_id, current_task_id, status_message, context FROM graph_flow_sessions WHERE id = :j_id::text;
SELECT id, graph_id, current_task_id, status_message, context FROM graph_flow_sessions WHERE id = :j_id::text \gset s_
INSERT INTO graph_flow_sessions (id, graph_id, current_task_id, status_message, context) VALUES (:j_id::text, 'default', 'local_dev_router', NULL, :s_context::jsonb) ON CONFLICT (id) DO UPDATE SET graph_id = EXCLUDED.graph_id, current_task_id = EXCLUDED.current_task_id, status_message = EXCLUDED.status_message, context = EXCLUDED.context;
SELECT id, graph_id, current_task_id, status_message, context FROM graph_flow_sessions WHERE id = :j_id::text;
SELECT id, graph_id, current_task_id, status_message, context FROM graph_flow_sessions WHERE id = :j_id::text;
INSERT INTO graph_flow_sessions (id, graph_id, current_task_id, status_message, context) VALUES (:j_id::text, 'default', 'add_offer', NULL, :s_context::jsonb) ON CONFLICT (id) DO UPDATE SET graph_id = EXCLUDED.graph_id, current_task_id = EXCLUDED.current_task_id, status_message = EXCLUDED.status_message, context = EXCLUDED.context;
SELECT id, graph_id, current_task_id, status_message, context FROM graph_flow_sessions WHERE id = :j_id::text;
SELECT id, graph_id, current_task_id, status_message, context FROM graph_flow_sessions WHERE id = :j_id::text;
BEGIN;
INSERT INTO noncommercial_listing (id, hobby_id, user_id, country_code, title, offer_text, offer_image, language_code, latitude, longitude, h3_indexes, region, city, post_type_code, parent_listing_id) VALUES (gen_random_uuid(), '9f08de4c-bcc5-5d77-9256-0a051cfb5f6e', '6f1c2b3a-4d5e-4f60-8172-93a4b5c6d7e8', 'de', 'Games', 'Weekly games', '', 'en', 52.5, 13.4, ARRAY[590464520233418751, 594967984839049215, 599471539127746559, 603975136804388863, 608478736288530431, 612982335896469503]::int8[], NULL, NULL, 'offer', NULL) RETURNING id \gset l_
SELECT * FROM u_hobby_tag WHERE hobby_id = '9f08de4c-bcc5-5d77-9256-0a051cfb5f6e' AND language_code = 'en' AND name = 'Blitz' LIMIT 1 \gset t_
SAVEPOINT sp_1;
INSERT INTO noncommercial_listing_u_hobby_tag (listing_id, u_hobby_tag_id) VALUES (:l_id::uuid, :t_id::uuid);
RELEASE SAVEPOINT sp_1;
COMMIT;
INSERT INTO graph_flow_sessions (id, graph_id, current_task_id, status_message, context) VALUES (:j_id::text, 'default', 'add_offer', NULL, :s_context::jsonb) ON CONFLICT (id) DO UPDATE SET graph_id = EXCLUDED.graph_id, current_task_id = EXCLUDED.current_task_id, status_message = EXCLUDED.status_message, context = EXCLUDED.context;
DELETE FROM graph_flow_sessions WHERE id = :j_id::text;
DELETE FROM jobs WHERE id = :j_id::uuid;
)";

// `mode`: "prepared" (every statement prepared once) or "extended" (sent with its text each time).
// With several clients the jobs are shared out among them: the database's own scaling, beside
// that of the pollers.
double run_pgbench(const char* mode, int clients = 1) {
  // The same preparation as in run_pollers, so that both sides start from an equal queue.
  auto db = pg_test::TestDatabase::create({.seed = true});
  pg_test::queue_chess_jobs(*db, kJobs);
  // The script stores the tag lookup with \gset, which needs exactly one row; without this row the
  // client would abort at that statement. Hobby, language and name are the ones the script
  // searches for.
  db->exec("INSERT INTO u_hobby_tag VALUES (gen_random_uuid(), '9f08de4c-bcc5-5d77-9256-0a051cfb5f6e', 'en', 'Blitz')");
  db->exec("ANALYZE");
  // The process id keeps two benchmark processes from overwriting each other's script.
  const std::string script = fmt::format("/tmp/zv_pipeline_bench_{}.sql", ::getpid());
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before pgbench opens it.
  std::ofstream(script) << kScript;
  const auto& cfg = db->config();
  // One run of the script is one pgbench transaction and handles one job, so -t is each client's
  // share: 300 jobs with 4 clients give 75 each. The job count has to be divisible by the clients,
  // or the remainder stays queued. -n skips the vacuum of pgbench's standard tables, which the
  // script does not use, and 2>&1 puts error messages into the captured output.
  const std::string cmd =
      fmt::format("pgbench -n -M {} -c {} -j {} -t {} -f {} -h {} -p {} -U {} {} 2>&1", mode, clients, clients,
                  kJobs / clients, script, cfg.host, cfg.port, cfg.user, cfg.db_name);
  const std::string output = zv::bench::command_output(cmd);
  std::remove(script.c_str());
  // Counts as a result only if the queue was emptied. A client that aborted leaves jobs behind,
  // which yields 0 and prints pgbench's output instead of giving a rate for fewer jobs.
  const double rate = db->scalar("SELECT count(*) FROM jobs") == "0" ? bench::listing_rate(*db, kJobs) : 0.0;
  if (rate == 0.0) std::fprintf(stderr, "pgbench output:\n%s\n", output.c_str());
  return rate;
}

void BM_LocalGraphJobsVsPgbench(benchmark::State& state) {
  if (!pg_test::server_from_env()) {
    // Once an error is set, the loop over state runs its body zero times, so the benchmark is
    // reported as skipped without touching a database.
    state.SkipWithError("ZV_PG_HOST is not set");
    for (auto _ : state) {
    }
    return;
  }
  double one = 0, four = 0, prepared = 0, extended = 0, prepared4 = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // Stays 0 if the load average cannot be read. It is taken before the round's own work adds
      // to it.
      double load = 0;
      ::getloadavg(&load, 1);
      const double a = run_pollers(1);
      const double b = run_pgbench("prepared");
      const double c = run_pgbench("extended");
      const double d = run_pollers(4);
      const double e = run_pgbench("prepared", 4);
      std::printf("  round %d (load %.1f): one poller %.0f jobs/s, pgbench -M prepared %.0f (ratio %.2f), -M extended "
                  "%.0f; four pollers %.0f (%.2fx), pgbench -M prepared -c 4 %.0f (%.2fx)\n",
                  round + 1, load, a, b, b > 0 ? a / b : 0.0, c, d, a > 0 ? d / a : 0.0, e, b > 0 ? e / b : 0.0);
      // Shows each round as it finishes even when stdout is a pipe and would be buffered in full.
      std::fflush(stdout);
      // Each round adds its share, so the sums end as means: 100 and 120 jobs/s over two rounds
      // give 50 + 60 = 110.
      one += a / kRounds;
      prepared += b / kRounds;
      extended += c / kRounds;
      four += d / kRounds;
      prepared4 += e / kRounds;
    }
  }
  state.counters["one_poller_jobs_per_s"] = one;
  state.counters["pgbench_prepared_jobs_per_s"] = prepared;
  state.counters["pgbench_extended_jobs_per_s"] = extended;
  state.counters["four_pollers_jobs_per_s"] = four;
  state.counters["pgbench_prepared_4_clients_jobs_per_s"] = prepared4;
  // These are ratios of the means, not means of the round ratios. Ours at 100 and 300 against a
  // reference at 100 and 200 gives 200 / 150 = 1.33, while the round ratios 1.0 and 1.5 would
  // average 1.25.
  std::printf("local-development graph, %d jobs: one poller %.0f/s; pgbench same statements -M prepared %.0f/s "
              "(ratio %.3f), -M extended %.0f/s (ratio %.3f); four pollers %.0f/s, scaling %.2f; pgbench -c 4 "
              "%.0f/s, scaling %.2f\n",
              kJobs, one, prepared, prepared > 0 ? one / prepared : 0.0, extended, extended > 0 ? one / extended : 0.0,
              four, one > 0 ? four / one : 0.0, prepared4, prepared > 0 ? prepared4 / prepared : 0.0);
}
// A single iteration, since the rounds repeat inside it and the means are summed across
// iterations; a second one would double them.
BENCHMARK(BM_LocalGraphJobsVsPgbench)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
