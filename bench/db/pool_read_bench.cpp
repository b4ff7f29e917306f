// A prepared single-row read (read_add_offer_session by id) through our pool at a fixed
// concurrency, and in the same run pgbench -M prepared with the same statement and
// concurrency; prints both rates and their ratio. Needs ZV_PG_HOST / ZV_PG_PORT / ZV_PG_USER.
#include "src/db/pool.hpp"
#include "src/queries/queries.hpp"
#include "bench/support/reference_run.hpp"
#include "tests/support/pg_test_support.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Each round gives our side a fresh pool on its own io_context, driven by kConcurrency coroutines,
// and then runs pgbench against the same test database. The table is seeded once, with ids that
// both sides draw at random. A side that fails reports a rate of 0, and the round rates are
// averaged into the benchmark's counters.
constexpr int kRows = 1000;
constexpr int kConcurrency = 8;
// Also passed to pgbench as -j, so both clients work with the same number of threads.
const int kIoThreads = std::getenv("ZV_BENCH_IO_THREADS") ? std::atoi(std::getenv("ZV_BENCH_IO_THREADS")) : 2;
// Short alternating rounds: the machine is shared, so both sides see the same load.
constexpr int kRounds = 5;
// Keep this in whole seconds: the cast for pgbench -T truncates, so 1500ms would give pgbench 1
// second and our side 1.5.
constexpr auto kDuration = 2s;

double run_ours(const zv::config::DatabaseConfig& cfg) {
  asio::io_context io;
  auto pool = zv::db::Pool::create(io.get_executor(), zv::db::postgres_config(cfg), std::nullopt, kConcurrency);
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> stop{false};
  for (int w = 0; w < kConcurrency; ++w) {
    // The captured locals outlive the coroutines because run_ours joins its io threads before it
    // returns.
    asio::co_spawn(io, [&, w]() -> asio::awaitable<void> {
      std::minstd_rand rng(w + 1);
      for (;;) {
        // Taking a connection inside the loop makes the checkout part of each measured read.
        auto conn = co_await pool->get();
        if (!conn) {
          failed = true;
          co_return;
        }
        // Maps onto the seeded ids 1 to kRows: a draw of 2999 leaves 999 and gives "1000".
        const std::string id = std::to_string(rng() % kRows + 1);
        auto row = co_await zv::queries::read_add_offer_session(*conn, id).opt();
        // Every id is seeded, so a missing row counts as a failure just as a query error does.
        if (!row || !*row) {
          failed = true;
          co_return;
        }
        ++done;
        if (stop) co_return;
      }
    }, asio::detached);
  }
  // Warm up (connections and prepares), then count a fixed window.
  std::vector<std::thread> threads;
  // run() returns once no work is left, so the workers have to be spawned before these threads
  // start.
  for (int i = 0; i < kIoThreads; ++i) threads.emplace_back([&] { io.run(); });
  std::this_thread::sleep_for(500ms);
  const long start = done.load();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kDuration);
  const long count = done.load() - start;
  // The elapsed time is measured because a sleep can overshoot: 100000 reads in 2.01 s are
  // 49751/s, not 50000/s.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop = true;
  for (auto& t : threads) t.join();
  // Read after the joins, so a failure in the warm-up or after the window also voids the round.
  return failed ? 0.0 : count / secs;
}

double run_pgbench(const zv::config::DatabaseConfig& cfg) {
  const std::string script = fmt::format("/tmp/zv_pool_bench_{}.sql", ::getpid());
  {
    // The inner block closes the file, flushing the script before pgbench opens it.
    std::ofstream out(script);
    out << "\\set id random(1, " << kRows << ")\n"
        << "SELECT id, data, updated_at FROM add_offer_sessions WHERE id = :id::text;\n";
  }
  // -n skips the vacuum of pgbench's standard tables, which this script does not use; 2>&1 puts
  // its errors into the output printed on failure.
  const std::string cmd =
      fmt::format("pgbench -n -M prepared -c {} -j {} -T {} -f {} -h {} -p {} -U {} {} 2>&1", kConcurrency, kIoThreads,
                  std::chrono::duration_cast<std::chrono::seconds>(kDuration).count(), script, cfg.host, cfg.port,
                  cfg.user, cfg.db_name);
  const std::string output = zv::bench::command_output(cmd);
  std::remove(script.c_str());
  std::smatch m;
  if (std::regex_search(output, m, std::regex(R"(tps = ([0-9.]+) \(without initial connection time\))"))) {
    return std::stod(m[1]);
  }
  std::fprintf(stderr, "pgbench output:\n%s\n", output.c_str());
  return 0.0;
}

void BM_PoolReadVsPgbench(benchmark::State& state) {
  auto db = zv::pg_test::TestDatabase::create();
  if (!db) {
    state.SkipWithError("ZV_PG_HOST is not set");
    for (auto _ : state) {
    }
    return;
  }
  db->exec(fmt::format(
      "INSERT INTO add_offer_sessions (id, data, updated_at) SELECT g::text, "
      "jsonb_build_object('hobby', jsonb_build_object('HobbyId', gen_random_uuid()), 'describe', null), now() "
      "FROM generate_series(1, {}) g; ANALYZE add_offer_sessions",
      kRows));
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const double a = run_ours(db->config());
      const double b = run_pgbench(db->config());
      std::printf("  round %d: ours %.0f/s, pgbench %.0f/s\n", round + 1, a, b);
      // A failed round still takes its share: four rounds at 50000/s and one at 0 average 40000/s.
      ours += a / kRounds;
      theirs += b / kRounds;
    }
  }
  state.counters["ours_per_s"] = ours;
  state.counters["pgbench_tps"] = theirs;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  std::printf("read_add_offer_session, concurrency %d: ours %.0f/s, pgbench -M prepared %.0f/s, ratio %.3f\n",
              kConcurrency, ours, theirs, theirs > 0 ? ours / theirs : 0.0);
}
// One iteration only, since the sums divide by kRounds alone and a second pass would double both
// rates.
BENCHMARK(BM_PoolReadVsPgbench)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
