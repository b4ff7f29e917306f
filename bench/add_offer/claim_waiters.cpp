// Submissions that find their wizard session claimed by another, against the loopback
// PostgreSQL: how soon a dead holder's session goes out, and what many waiters cost the
// database while a live holder keeps the session (transactions a second, from
// pg_stat_database) and how many of them wait at all. Needs ZV_PG_HOST / ZV_PG_PORT / ZV_PG_USER.
#include "src/add_offer/publish.hpp"
#include "tests/support/pg_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace zv;
using Clock = std::chrono::steady_clock;

// Stands in for the session table so that every submission finds a finished wizard session,
// whatever id it asks for. Writes and removals report success and keep nothing, so a session reads
// the same after it has been published.
class FinishedSessions final : public AddOfferSessionTable {
 public:
  SessionResult<std::optional<StoredRow>> read(std::string) override {
    const StepSession session{HobbyId{"h"}, DescribeStep{Title{"Title"}, "Offer text", "lesson", {}},
                              LocationStep{{1, 2}, "de", {}, {}}};
    co_return std::optional<StoredRow>(StoredRow{*step_session_to_json(session), SessionStamp{}});
  }
  SessionResult<void> upsert(const AddOfferSessionWriteOp&) override {
    co_return std::expected<void, AddOfferSessionRepositoryError>{};
  }
  SessionResult<void> remove(std::string) override { co_return std::expected<void, AddOfferSessionRepositoryError>{}; }
};

// Commits and rollbacks of the whole database, this query's own included. The counters are
// cumulative, so only the difference between two calls means anything.
long transactions(const pg_test::TestDatabase& db) {
  return std::stol(db.scalar("SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = current_database()"));
}

struct Rig {
  // Declared first so that it is destroyed last: the pool is built on its executor, and the
  // context holds the pool.
  asio::io_context io;
  db::PoolPtr pool;
  add_offer::PublishContext context;
  explicit Rig(const pg_test::TestDatabase& db) {
    pool = db::Pool::create(io.get_executor(), db::postgres_config(db.config()), std::nullopt, 16);
    auto [sender, receiver] = WriteBackQueue::create(1);
    config::JobQueueConfig queue{.poll_interval_ms = 0, .batch_size = 1, .lease_window_secs = 60,
                                 .heartbeat_interval_secs = 10, .max_attempts = 5};
    context = add_offer::PublishContext{
        std::make_shared<AddOfferSessionRepository>(AddOfferSessionRepository::Options{10, 60s},
                                                    std::make_shared<FinishedSessions>(), std::move(sender)),
        nullptr, std::make_shared<const config::AppConfig>(), std::make_shared<const JobsRepository>(pool, queue),
        std::make_shared<AddOfferSessionClaims>(pool)};
  }
  // Spawn the work before calling this: io.run() returns as soon as nothing is pending. Joining
  // both threads means every spawned coroutine has ended, and restart() lets the stopped context
  // run again.
  void run() {
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    for (auto& t : threads) t.join();
    io.restart();
  }
};

// Writes the claim row directly under a claim id that no submission knows, so nothing here renews
// it. lease_left is PostgreSQL interval text, counted from the database's clock.
void hold(const pg_test::TestDatabase& db, const std::string& id, std::string_view lease_left) {
  db.exec(fmt::format("INSERT INTO add_offer_session_claims (session_id, claim_id, lease_until) VALUES ('{}', '{}', "
                      "now() + interval '{}')",
                      id, db::Uuid::new_v4().to_string(), lease_left));
}

void dead_holder(const pg_test::TestDatabase& db) {
  Rig rig(db);
  const std::string id = db::Uuid::new_v4().to_string();
  const auto lease_ms = std::chrono::duration_cast<std::chrono::milliseconds>(rig.context.claims->options().lease).count();
  // A holder killed just after its claim: a whole lease left, never renewed.
  hold(db, id, fmt::format("{} milliseconds", lease_ms));
  // Taken once the lease is already running, so the time beyond the lease is what noticing the
  // expiry and publishing cost: with a 3000 ms lease, 3.20 s would mean about 0.2 s.
  const auto start = Clock::now();
  bool published = false;
  double seconds = 0;
  // Capturing locals by reference is sound because rig.run() returns only after the coroutine has
  // ended. An exception would be dropped by detached, leaving "failed" and 0 seconds.
  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
    const auth::User user{db::Uuid::new_v4(), "p"};
    auto done = co_await add_offer::publish_step4(rig.context, user, id, std::nullopt);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    published = done.has_value();
  }, asio::detached);
  rig.run();
  std::printf("dead holder (lease %lld ms): the next submission %s after %.2f s\n", static_cast<long long>(lease_ms),
              published ? "published" : "failed", seconds);
}

// All submissions name the same session, each from a new user, so the two modes differ only in the
// address they give.
void waiters(const pg_test::TestDatabase& db, int count, bool one_address) {
  Rig rig(db);
  const std::string id = db::Uuid::new_v4().to_string();
  hold(db, id, "1 hour");  // a live holder that outlasts every wait
  // Atomic because the coroutines resume on both threads of the rig.
  std::atomic<int> answered_at_once{0};
  const long before = transactions(db);
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(rig.io, [&, i]() -> asio::awaitable<void> {
      const auto asked = Clock::now();
      // Quotient and remainder together keep the addresses distinct: i = 399 gives
      // 203.0.113.1.149.
      add_offer::Submitter who{one_address ? "203.0.113.9" : fmt::format("203.0.113.{}.{}", i / 250, i % 250), nullptr};
      const auth::User user{db::Uuid::new_v4(), "p"};
      auto done = co_await add_offer::publish_step4(rig.context, user, id, std::nullopt, nullptr, who);
      // The holder never lets go, so a failure within a second is a submission that was turned
      // away without waiting.
      if (!done && Clock::now() - asked < 1s) ++answered_at_once;
    }, asio::detached);
  }
  rig.run();
  // Read before the sleep, which would otherwise dilute the rate: 6000 transactions over 30 s are
  // 200 a second, but over 31.5 s only 190.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(1500ms);  // the server's statistics are flushed within a second
  const long spent = transactions(db) - before;
  std::printf("%d waiters from %s: %d answered at once, the rest after %.2f s; %ld transactions, %.0f a second\n", count,
              one_address ? "one address" : "as many addresses", answered_at_once.load(), seconds, spent, spent / seconds);
}

}  // namespace

int main() {
  auto db = pg_test::TestDatabase::create();
  if (!db) {
    std::fprintf(stderr, "ZV_PG_HOST is not set\n");
    return 1;
  }
  dead_holder(*db);
  // The same count both times, so the two lines of output compare directly; each call has its own
  // rig and session id, so rows left by earlier runs do not block it.
  waiters(*db, 400, true);
  waiters(*db, 400, false);
  return 0;
}
