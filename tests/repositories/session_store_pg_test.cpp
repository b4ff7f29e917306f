// The wizard-session store and its writer against a real PostgreSQL.

#include "lib/log/log.hpp"
#include "src/repositories/add_offer_session_claims.hpp"
#include "src/repositories/add_offer_session_repository.hpp"
#include "src/repositories/add_offer_session_writer.hpp"
#include "tests/support/pg_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace zv;
using namespace std::chrono_literals;

// Exercises the wizard-session store, its background writer and the session claims against a live
// database. An update goes from the repository into a bounded queue, and a writer coroutine takes
// it out and upserts the row; when the queue is full or closed, the repository does the upsert
// itself. The writer tests share one order: make_store, start_writer, send on shutdown_, then
// writer_done_.get(), because a row is settled only once the writer has drained and ended. Rows
// are checked through db_, not through the pool under test. The claims tests at the end use
// neither queue nor writer.
StepUpdate hobby(std::string id) { return StepUpdate{StepUpdate::Hobby{HobbyId{std::move(id)}}}; }

// The io_context runs on its own thread so that the test can hold locks and poll the server
// while the writer and the store run.
class SessionStorePg : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from here and the test body does not run, but TearDown still does, with db_
  // empty and no threads started.
  void SetUp() override {
    auto created = pg_test::TestDatabase::create();
    if (!created) GTEST_SKIP() << "ZV_PG_HOST is not set";
    db_.emplace(std::move(*created));
    pool_ = db::Pool::create(io_.get_executor(), db::postgres_config(db_->config()), std::nullopt, 8);
    // work_ keeps run() from returning while nothing is queued yet. Without it the threads could
    // end at once and a later wait() would block forever. Several threads also make the concurrent
    // tests truly parallel.
    for (int i = 0; i < 3; ++i) runners_.emplace_back([this] { io_.run(); });
  }
  // The threads must be joined before the members go: destroying a joinable std::thread ends the
  // process. stop() makes run() return even if some handler is still pending.
  void TearDown() override {
    if (!db_) return;
    work_.reset();
    io_.stop();
    for (auto& t : runners_) t.join();
  }

  // The sending end goes to the repository and the receiving end is parked in receiver_. Until
  // start_writer is called, updates simply pile up in the queue, which some tests use to arrange
  // its contents.
  void make_store(std::size_t capacity) {
    auto [tx, rx] = WriteBackQueue::create(capacity);
    receiver_.emplace(std::move(rx));
    repo_ = std::make_shared<AddOfferSessionRepository>(AddOfferSessionRepository::Options{100, 600s}, pool_,
                                                        std::move(tx));
  }
  // Needs make_store first, and works once per store, since it moves the receiving end into the
  // writer. Writer and repository get the same write gate, as both may upsert the same session.
  void start_writer(std::chrono::seconds deadline = 5s, std::function<bool()> tie_break = {}) {
    // subscribe() is evaluated here on the test thread, before the coroutine runs, so a shutdown
    // sent right after this call finds the writer already subscribed.
    writer_done_ = asio::co_spawn(io_,
                                  run_add_offer_session_writer(std::move(*receiver_), shutdown_.subscribe(), pool_,
                                                               repo_->write_gate(),
                                                               AddOfferSessionWriterOptions{deadline, tie_break}),
                                  asio::use_future);
    // A moved-from optional still counts as holding a value; the reset leaves the writer as the
    // one owner of the receiving end, so the queue closes when the writer ends.
    receiver_.reset();
  }
  // Blocks the calling thread until a runner thread has finished the coroutine, and rethrows what
  // it threw. Call it from the test thread, not from a coroutine on io_.
  template <typename T>
  T wait(asio::awaitable<T> aw) {
    return asio::co_spawn(io_, std::move(aw), asio::use_future).get();
  }
  std::string stored_hobby(const std::string& id) {
    auto rows = db_->query("SELECT data->'hobby'->>'HobbyId' FROM add_offer_sessions WHERE id = '" + id + "'");
    return rows.empty() ? "<none>" : rows[0][0].value_or("<null>");
  }
  // A second connection that holds the row lock of `id` until released.
  struct RowLock {
    // Members are destroyed in reverse order, so the transaction goes before the connection it was
    // begun on.
    db::PooledConnection conn;
    std::optional<db::Transaction> tx;
  };
  std::shared_ptr<RowLock> lock_row(const std::string& id) {
    // The pool and id are parameters rather than captures, so they live in the coroutine's own
    // frame.
    return wait([](db::PoolPtr pool, std::string id) -> asio::awaitable<std::shared_ptr<RowLock>> {
      auto conn = co_await pool->get();
      auto lock = std::make_shared<RowLock>(RowLock{std::move(*conn), std::nullopt});
      // Begun only after the connection has been moved to its final place on the heap, so it is
      // not moved again under an open transaction.
      lock->tx.emplace(std::move(*co_await lock->conn.begin()));
      const db::Param params[] = {db::Param(id)};
      // FOR UPDATE locks only rows that exist. For an unknown id it succeeds and locks nothing, so
      // callers insert the row first.
      auto locked = co_await lock->tx->execute("SELECT id FROM add_offer_sessions WHERE id = $1 FOR UPDATE", params);
      // EXPECT, because a failing ASSERT uses a plain return, which a coroutine does not allow.
      EXPECT_TRUE(locked);
      co_return lock;
    }(pool_, id));
  }
  // The rollback is what frees the row. The caller's own shared_ptr may keep the connection itself
  // until the test ends.
  void release(std::shared_ptr<RowLock> lock) {
    wait([](std::shared_ptr<RowLock> lock) -> asio::awaitable<int> {
      (void)co_await lock->tx->rollback();
      lock->tx.reset();
      co_return 0;
    }(std::move(lock)));
  }
  // Polls up to 500 times with 10 ms between, so about five seconds at least before it gives up.
  // The datname filter leaves out other databases on the same server. FAIL returns from this
  // helper only; the calling test goes on.
  void wait_for_lock_waiter() {
    for (int i = 0; i < 500; ++i) {
      if (db_->scalar("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = "
                      "current_database()") != "0")
        return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "nobody waits for the row lock";
  }

  // Declared first and so destroyed last, after the pool and the repository that work on it.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::optional<pg_test::TestDatabase> db_;
  db::PoolPtr pool_;
  std::vector<std::thread> runners_;
  channel::BroadcastSender shutdown_ = channel::make_broadcast().first;
  std::optional<WriteBackQueue::Receiver> receiver_;
  std::shared_ptr<AddOfferSessionRepository> repo_;
  std::future<void> writer_done_;
};

TEST_F(SessionStorePg, UpdateReachesTheTableThroughTheWriter) {
  make_store(8);
  start_writer();
  ASSERT_TRUE(wait(repo_->update_step_session("s1", hobby("h1"))));
  // Both updates may still be queued when shutdown is sent; the expected "h2" shows that the
  // writer drains in order before it ends.
  ASSERT_TRUE(wait(repo_->update_step_session("s1", hobby("h2"))));
  ASSERT_TRUE(shutdown_.send());
  writer_done_.get();
  EXPECT_EQ(stored_hobby("s1"), "h2");
}

// Many sessions updated at once on several threads, with a queue small enough that the writer
// and the synchronous fallback race: every row ends with its session's last update.
TEST_F(SessionStorePg, ConcurrentUpdatesLeaveEachRowAtItsLastUpdate) {
  make_store(2);
  start_writer();
  // 8 sessions of 40 updates push 320 ops at a queue with two places. Each session awaits its
  // updates in turn, so its last one is well defined: i = 39.
  constexpr int kSessions = 8, kSteps = 40;
  std::vector<std::future<int>> done;
  for (int s = 0; s < kSessions; ++s) {
    // This lambda is a temporary that dies at the end of the statement while its coroutine runs
    // on. Captures would dangle, so the repository and s are passed as parameters, which are
    // copied into the coroutine frame.
    done.push_back(asio::co_spawn(io_, [](std::shared_ptr<AddOfferSessionRepository> repo, int s) -> asio::awaitable<int> {
      int failed = 0;
      for (int i = 0; i < kSteps; ++i) {
        auto id = "c" + std::to_string(s);
        auto update = hobby(std::to_string(i));
        if (!co_await repo->update_step_session(std::move(id), std::move(update))) ++failed;
      }
      co_return failed;
    }(repo_, s), asio::use_future));
  }
  for (auto& d : done) EXPECT_EQ(d.get(), 0);
  ASSERT_TRUE(shutdown_.send());
  writer_done_.get();
  for (int s = 0; s < kSessions; ++s) EXPECT_EQ(stored_hobby("c" + std::to_string(s)), std::to_string(kSteps - 1));
  // The gate must forget an id once no write for it is under way, or it would grow with every
  // session ever seen.
  EXPECT_EQ(repo_->write_gate()->tracked_ids(), 0u);
}

// The upsert replaces a row only for a strictly newer stamp, and reports success either way, so
// callers can't tell from the result whether they wrote.
TEST_F(SessionStorePg, OlderStampNeverOverwritesNewerRow) {
  const SessionStamp t = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
  auto write = [&](std::string h, SessionStamp at) {
    return wait(upsert_add_offer_session(*pool_, AddOfferSessionWriteOp{"s", {HobbyId{std::move(h)}, {}, {}}, at}));
  };
  ASSERT_TRUE(write("new", t + 1s));
  ASSERT_TRUE(write("old", t));        // older: succeeds, changes nothing
  ASSERT_TRUE(write("same", t + 1s));  // equal: the same
  EXPECT_EQ(stored_hobby("s"), "new");
  ASSERT_TRUE(write("newer", t + 2s));
  EXPECT_EQ(stored_hobby("s"), "newer");
}

TEST_F(SessionStorePg, FullQueueWritesSynchronouslyWhileTheWriterIsHeldByARowLock) {
  log::ScopedCapture capture("info");
  make_store(1);
  // The row has to exist for lock_row to lock it. The default stamp is the epoch, so every real
  // update counts as newer.
  ASSERT_TRUE(wait(upsert_add_offer_session(*pool_, {"held", StepSession::placeholder(), SessionStamp{}})));
  start_writer();
  auto lock = lock_row("held");
  ASSERT_TRUE(wait(repo_->update_step_session("held", hobby("a"))));  // the writer takes it and waits
  // Without this wait "a" might still sit in the single place. Then "b" would be the one written
  // synchronously, and it would hang on the lock this thread holds.
  wait_for_lock_waiter();
  ASSERT_TRUE(wait(repo_->update_step_session("held", hobby("b"))));  // fills the queue
  ASSERT_TRUE(wait(repo_->update_step_session("other", hobby("c"))));
  EXPECT_TRUE(capture.sink().contains(
      "Add-offer-session write-back queue full; falling back to sync upsert for session other"));
  EXPECT_EQ(stored_hobby("other"), "c");  // written before the update returned
  release(lock);
  ASSERT_TRUE(shutdown_.send());
  writer_done_.get();
  EXPECT_EQ(stored_hobby("held"), "b");
}

TEST_F(SessionStorePg, ClosedQueueWritesSynchronously) {
  log::ScopedCapture capture("info");
  make_store(4);
  start_writer();
  ASSERT_TRUE(shutdown_.send());
  writer_done_.get();  // the writer ended: its receiving end is gone
  ASSERT_TRUE(wait(repo_->update_step_session("s", hobby("h"))));
  EXPECT_TRUE(capture.sink().contains(
      "Add-offer-session write-back receiver closed; falling back to sync upsert for session s"));
  EXPECT_EQ(stored_hobby("s"), "h");
}

// The queue holds free, held 1, held 2 and held 3. The writer stores "free", hangs on "1" until
// the one-second deadline, and drops the two it never started; the hanging op is not in that
// count.
TEST_F(SessionStorePg, DrainWritesUntilTheDeadlineAndReportsTheDroppedOps) {
  log::ScopedCapture capture("info");
  make_store(8);
  ASSERT_TRUE(wait(repo_->update_step_session("free", hobby("f"))));
  ASSERT_TRUE(wait(upsert_add_offer_session(*pool_, {"held", StepSession::placeholder(), SessionStamp{}})));
  for (const char* h : {"1", "2", "3"}) ASSERT_TRUE(wait(repo_->update_step_session("held", hobby(h))));
  auto lock = lock_row("held");
  start_writer(1s, [] { return false; });
  ASSERT_TRUE(shutdown_.send());
  writer_done_.get();
  // Released only after the writer has ended, so the row stays blocked for the whole drain.
  release(lock);
  EXPECT_EQ(stored_hobby("free"), "f");  // written before the hanging one
  EXPECT_TRUE(capture.sink().contains("Add-offer-session writer drain deadline exceeded; 2 ops dropped"));
  int dropped_lines = 0;
  for (const auto& m : capture.sink().messages()) {
    // Compared up to "updated_at=" because the stamp after it differs from run to run.
    if (m.starts_with("Drain deadline exceeded; dropping queued add_offer_session upsert id=held updated_at="))
      ++dropped_lines;
  }
  EXPECT_EQ(dropped_lines, 2);
}

TEST_F(SessionStorePg, UndecodableRowFailsEveryRead) {
  make_store(4);
  db_->exec("INSERT INTO add_offer_sessions (id, data, updated_at) VALUES ('bad', '{\"describe\": null}', now())");
  // Read twice so that a first failure can't leave something behind that makes the second read
  // succeed.
  for (int i = 0; i < 2; ++i) {
    auto r = wait(repo_->read_add_offer_session("bad"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<repo::variant::DecodeError>()) << r.error().debug();
  }
}

TEST_F(SessionStorePg, DeletedSessionDoesNotComeBack) {
  make_store(8);
  ASSERT_TRUE(wait(repo_->update_step_session("gone", hobby("h"))));
  ASSERT_TRUE(wait(repo_->delete_add_offer_session("gone")));
  start_writer();  // meets the op queued before the delete
  ASSERT_TRUE(shutdown_.send());
  writer_done_.get();
  EXPECT_EQ(stored_hobby("gone"), "<none>");
  // Two layers: the outer result says the read worked, the inner one says that there is no such
  // session.
  auto r = wait(repo_->read_add_offer_session("gone"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

// Under SERIALIZABLE a claim that waited for another's uncommitted claim of the same session
// is refused (40001) when that one commits; it runs again and finds the session held.
TEST_F(SessionStorePg, AClaimRefusedByASerializingDatabaseRunsAgain) {
  db_->exec(fmt::format("ALTER DATABASE \"{}\" SET default_transaction_isolation = 'serializable'", db_->name()));
  AddOfferSessionClaims claims(pool_);  // its connections, made from here on, serialize
  const std::string id = db::Uuid::new_v4().to_string();
  pg_test::HeldConnection other(db_->config());
  other.exec("BEGIN");
  other.exec(fmt::format("INSERT INTO add_offer_session_claims (session_id, claim_id, lease_until) VALUES ('{}', '{}', "
                         "now() + interval '1 hour')",
                         id, db::Uuid::new_v4().to_string()));
  // Spawned rather than waited for: the claim blocks until the COMMIT that this same thread sends
  // below.
  auto claimed = asio::co_spawn(io_, claims.claim(id, db::Uuid::new_v4()), asio::use_future);
  // A separate connection, because `other` is inside an open transaction, where PostgreSQL may
  // keep answering from one snapshot of its activity view.
  pg_test::HeldConnection watch(db_->config());
  while (watch.scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                     "wait_event_type = 'Lock'") == "0")
    std::this_thread::yield();
  // Sent only once the claim is seen waiting. Committed earlier, the row would just be found as
  // held and the refusal would not occur.
  other.exec("COMMIT");
  auto outcome = claimed.get();
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_TRUE(std::holds_alternative<AddOfferSessionClaims::Held>(*outcome));
}

// Waiting places: a bounded number in all, of which one address holds only its share.
TEST(AddOfferSessionClaimsWaiting, AnAddressHoldsOnlyItsShare) {
  // No pool is needed, since only wait_slot is called, and it counts in memory.
  AddOfferSessionClaims claims(nullptr, AddOfferSessionClaims::Options{.waiters = 3, .waiters_per_address = 2});
  std::vector<AddOfferSessionClaims::WaitSlot> held;
  for (int i = 0; i < 2; ++i) {
    auto slot = claims.wait_slot("198.51.100.1");
    ASSERT_TRUE(slot);
    held.push_back(std::move(*slot));
  }
  EXPECT_FALSE(claims.wait_slot("198.51.100.1"));
  auto third = claims.wait_slot("198.51.100.2");
  ASSERT_TRUE(third);
  EXPECT_FALSE(claims.wait_slot("198.51.100.3"));  // every place taken
  held.pop_back();
  // The slot returned here is a temporary, so its place is free again when the statement ends,
  // which lets the next address in.
  EXPECT_TRUE(claims.wait_slot("198.51.100.1"));  // one given back, and given back again here
  auto again = claims.wait_slot("198.51.100.3");
  EXPECT_TRUE(again);
}

// A renewed lease is the claim's for a whole lease more; a claim no longer its holder's (given
// up, taken over or published) is not renewed.
TEST_F(SessionStorePg, ALeaseIsRenewedOnlyForItsHolder) {
  AddOfferSessionClaims claims(pool_, AddOfferSessionClaims::Options{.lease = 1h});
  const std::string id = db::Uuid::new_v4().to_string();
  const db::Uuid user = db::Uuid::new_v4();
  auto first = wait(claims.claim(id, user));
  ASSERT_TRUE(first);
  auto* claim = std::get_if<SessionClaim>(&*first);
  ASSERT_NE(claim, nullptr);
  // A fresh claim already has about an hour left, so the check below would pass without any
  // renewal. Cutting it to a second makes the renewal visible.
  db_->exec(fmt::format("UPDATE add_offer_session_claims SET lease_until = now() + interval '1 second' WHERE session_id = '{}'", id));
  auto renewed = wait(claims.renew(*claim));
  ASSERT_TRUE(renewed);
  EXPECT_TRUE(*renewed);
  // 59 of the 60 minutes leaves a minute for a slow run.
  EXPECT_EQ(db_->scalar(fmt::format("SELECT lease_until > now() + interval '59 minutes' FROM add_offer_session_claims "
                                    "WHERE session_id = '{}'",
                                    id)),
            "t");
  EXPECT_EQ(db_->scalar(fmt::format("SELECT user_id::text FROM add_offer_session_claims WHERE session_id = '{}'", id)),
            user.to_string());
  ASSERT_TRUE(wait(claims.release(*claim)));
  // Losing the claim is an ordinary answer, success holding false, and not an error.
  auto gone = wait(claims.renew(*claim));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

}  // namespace
