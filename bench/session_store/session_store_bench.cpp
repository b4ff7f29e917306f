// Wizard-session updates on cached sessions while the write-back writer drains into PostgreSQL,
// against the synchronous table write each update would cost without the queue.
// Needs ZV_PG_HOST / ZV_PG_PORT / ZV_PG_USER (as the tests); a fresh database is made for the run.

#include "src/repositories/add_offer_session_repository.hpp"
#include "src/repositories/add_offer_session_writer.hpp"
#include "tests/support/pg_test_support.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <thread>

namespace {

using namespace zv;
using namespace std::chrono_literals;

// Compares the cost of a session update that goes through the write-back queue with one that
// writes PostgreSQL itself. Both benchmarks share one environment, built on first use: a fresh
// database, a connection pool, two io threads, the repository and the writer coroutine that drains
// its queue. Two counting wrappers around the same table tell the writer's writes from those the
// repository makes directly. The benchmark thread hands coroutines to the io threads and blocks on
// their futures; main stops the writer before it stops those threads.
constexpr int kSessions = 64;
// Larger than kSessions, so a batch comes round again: with i % 64, sessions 0 to 35 are updated
// twice and 36 to 63 once.
constexpr int kBatch = 100;  // updates per benchmark iteration

// Counts the table writes that went through it.
class CountingTable final : public AddOfferSessionTable {
 public:
  explicit CountingTable(std::shared_ptr<AddOfferSessionTable> inner) : inner_(std::move(inner)) {}
  SessionResult<std::optional<StoredRow>> read(std::string id) override { return inner_->read(std::move(id)); }
  SessionResult<void> upsert(const AddOfferSessionWriteOp& op) override {
    auto r = co_await inner_->upsert(op);
    // Counted once the inner write has returned, whether it succeeded or not, so the figure means
    // finished attempts. Relaxed order is enough because no other data is read on the strength of
    // the count.
    writes.fetch_add(1, std::memory_order_relaxed);
    co_return r;
  }
  SessionResult<void> remove(std::string id) override { return inner_->remove(std::move(id)); }
  std::atomic<std::uint64_t> writes{0};

 private:
  std::shared_ptr<AddOfferSessionTable> inner_;
};

struct Env {
  asio::io_context io;
  // Keeps io.run() from returning in the threads while no coroutine has work pending.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  std::optional<pg_test::TestDatabase> db;
  db::PoolPtr pool;
  std::shared_ptr<CountingTable> store_table;   // synchronous fallbacks land here
  std::shared_ptr<CountingTable> writer_table;  // the writer's writes
  std::shared_ptr<AddOfferSessionRepository> repo;
  channel::BroadcastSender shutdown = channel::make_broadcast().first;
  std::future<void> writer;
  std::uint64_t queued = 0;

  // Blocks the caller until the coroutine ends and rethrows what it threw. Call it from outside
  // the io threads: one that blocked here could not help run the coroutine it waits for.
  template <typename T>
  T wait(asio::awaitable<T> aw) {
    return asio::co_spawn(io, std::move(aw), asio::use_future).get();
  }
};

// The static is initialised once, so a failed database creation is remembered as null as well and
// both benchmarks skip.
Env* env() {
  static Env* e = [] {
    auto created = pg_test::TestDatabase::create();
    if (!created) return static_cast<Env*>(nullptr);
    auto* e = new Env;
    e->db.emplace(std::move(*created));
    e->pool = db::Pool::create(e->io.get_executor(), db::postgres_config(e->db->config()), std::nullopt, 8);
    auto pg = make_pg_session_table(e->pool);
    e->store_table = std::make_shared<CountingTable>(pg);
    e->writer_table = std::make_shared<CountingTable>(pg);
    // Room for 1,048,576 ops. One run queues at most 200 * 100 + 64 = 20,064, so it fits even if
    // the writer drains nothing meanwhile.
    auto [tx, rx] = WriteBackQueue::create(1 << 20);
    e->repo = std::make_shared<AddOfferSessionRepository>(AddOfferSessionRepository::Options{1000, 600s},
                                                          e->store_table, std::move(tx));
    e->writer = asio::co_spawn(e->io,
                               run_add_offer_session_writer(std::move(rx), e->shutdown.subscribe(), e->writer_table,
                                                            e->repo->write_gate(), {30s, {}}),
                               asio::use_future);
    // The writer spawned above starts only now, when threads run the context. With two of them,
    // the writer and an update can make progress at the same time.
    for (int i = 0; i < 2; ++i) e->threads.emplace_back([e] { e->io.run(); });
    return e;
  }();
  return e;
}

StepUpdate hobby(int i) { return StepUpdate{StepUpdate::Hobby{HobbyId{std::to_string(i)}}}; }

// The request side: cached sessions, the queue has room.
void BM_UpdateCachedSession(benchmark::State& state) {
  auto* e = env();
  if (!e) return state.SkipWithError("ZV_PG_HOST is not set");
  // Touches each session once before timing, so the loop below meets cached sessions; 64 of them
  // fit the repository's limit of 1000.
  for (int i = 0; i < kSessions; ++i) (void)e->wait(e->repo->update_step_session("s" + std::to_string(i), hobby(i)));
  e->queued += kSessions;
  const auto fallbacks_before = e->store_table->writes.load();
  const auto written_before = e->writer_table->writes.load();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // One coroutine runs the whole batch, so the hand-over to an io thread and the wait on the
    // future are paid once per 100 updates.
    auto failed = e->wait([](Env* e) -> asio::awaitable<int> {
      int failed = 0;
      for (int i = 0; i < kBatch; ++i) {
        // Named first: g++ 12 may destroy temporaries inside a co_await expression twice.
        auto id = "s" + std::to_string(i % kSessions);
        auto update = hobby(i);
        if (!co_await e->repo->update_step_session(std::move(id), std::move(update))) ++failed;
      }
      co_return failed;
    }(e));
    if (failed) state.SkipWithError("an update failed");
  }
  const auto updates = static_cast<std::uint64_t>(state.iterations()) * kBatch;
  e->queued += updates;
  const auto request_done = std::chrono::steady_clock::now();
  // Rows/s: until the writer has caught up with every op queued during the run.
  while (e->writer_table->writes.load() < written_before + updates + kSessions &&
         std::chrono::steady_clock::now() - request_done < 60s) {
    std::this_thread::sleep_for(1ms);
  }
  const std::chrono::duration<double> drained = std::chrono::steady_clock::now() - start;
  state.SetItemsProcessed(static_cast<std::int64_t>(updates));
  // The counters last as long as the process, hence the difference. Above zero, part of the
  // measured time went into direct table writes.
  state.counters["sync_fallbacks"] = static_cast<double>(e->store_table->writes.load() - fallbacks_before);
  state.counters["rows_written_per_s"] =
      static_cast<double>(e->writer_table->writes.load() - written_before) / drained.count();
}
// Real time, because the work happens on the io threads while the benchmark thread sleeps on a
// future. The fixed iteration count bounds what can pile up in the queue.
BENCHMARK(BM_UpdateCachedSession)->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

// What each update would cost if it wrote the table itself.
void BM_SynchronousUpsert(benchmark::State& state) {
  auto* e = env();
  if (!e) return state.SkipWithError("ZV_PG_HOST is not set");
  for (auto _ : state) {
    auto failed = e->wait([](Env* e) -> asio::awaitable<int> {
      int failed = 0;
      for (int i = 0; i < kBatch; ++i) {
        // The "sync" prefix keeps these rows apart from the "s0" to "s63" of the other benchmark.
        AddOfferSessionWriteOp op{"sync" + std::to_string(i % kSessions), StepSession::placeholder(),
                                  std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                      std::chrono::system_clock::now())};
        if (!co_await upsert_add_offer_session(*e->pool, std::move(op))) ++failed;
      }
      co_return failed;
    }(e));
    if (failed) state.SkipWithError("an upsert failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SynchronousUpsert)->Iterations(20)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (auto* e = env()) {
    (void)e->shutdown.send();
    // The writer runs on the io threads, so it gets its time to finish before io.stop() abandons
    // whatever is still pending. The limit keeps a stuck writer from holding up the exit.
    e->writer.wait_for(30s);
    e->work.reset();
    e->io.stop();
    for (auto& t : e->threads) t.join();
  }
  return 0;
}
