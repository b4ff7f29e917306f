// Under SERIALIZABLE (as CockroachDB runs every transaction) two transactions that touch the
// same row conflict, and the database refuses one with SQLSTATE 40001. The refused one is run
// again, against the test PostgreSQL with that isolation as its default.

#include "src/db/pool.hpp"
#include "src/db/query.hpp"
#include "src/db/retry.hpp"
#include "src/queries/rows.hpp"
#include "tests/support/pg_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <thread>

namespace zv::db {
namespace {

namespace asio = boost::asio;
using queries::TextRow;

constexpr std::string_view kRead = "SELECT n::text FROM counter WHERE id = 1";
constexpr std::string_view kBump = "UPDATE counter SET n = n + 1 WHERE id = 1";

void serializable_counter(const pg_test::TestDatabase& db) {
  db.exec(fmt::format("ALTER DATABASE \"{}\" SET default_transaction_isolation = 'serializable'", db.name()));
  db.exec("CREATE TABLE counter (id int PRIMARY KEY, n int NOT NULL); INSERT INTO counter VALUES (1, 0)");
}

BoundQuery<TextRow> read_counter(QueryClient& c) { return BoundQuery<TextRow>(c, kRead, {}); }

asio::awaitable<std::expected<std::uint64_t, DbError>> set_counter(QueryClient& c, std::int64_t n) {
  const std::array<Param, 1> params{Param(n)};
  co_return co_await c.execute("UPDATE counter SET n = $1::int8 WHERE id = 1", params);
}

// Read, then write what was read plus one: another writer between the two is a conflict.
struct Bump {
  PoolPtr pool;
  int conflicts = 0;  // runs in which another connection writes first
  int runs = 0;
  asio::awaitable<std::expected<void, DbError>> operator()(PooledConnection& conn) {
    ++runs;
    auto tx = co_await conn.begin();
    if (!tx) co_return std::unexpected(tx.error());
    auto seen = co_await read_counter(*tx).one();
    if (!seen) co_return std::unexpected(seen.error());
    if (runs <= conflicts) {
      auto other = co_await pool->get();
      EXPECT_TRUE(other.has_value());
      auto bumped = co_await other->execute(kBump, Params());
      EXPECT_TRUE(bumped.has_value()) << bumped.error().display();
    }
    auto set = co_await set_counter(*tx, std::stoll(seen->value) + 1);
    if (!set) co_return std::unexpected(set.error());
    co_return co_await tx->commit();
  }
};

TEST(SerializationRetry, AConflictingTransactionRunsAgainWhole) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  serializable_counter(db);
  asio::io_context io;
  auto pool = Pool::create(io.get_executor(), postgres_config(db.config()), std::nullopt, 4);
  const SerializationRetry retry{.attempts = 4};
  struct Case {
    int conflicts;
    bool succeeds;
    int runs;
    int counter;  // the other writer's bumps and ours
  };
  const Case cases[] = {{0, true, 1, 1}, {1, true, 2, 2}, {3, true, 4, 4}, {4, false, 4, 4}};
  int before = 0;
  for (const Case& c : cases) {
    Bump bump{pool, c.conflicts};
    auto result = pg_test::block_on(io, [&]() -> asio::awaitable<std::expected<void, DbError>> {
      auto conn = co_await pool->get();
      EXPECT_TRUE(conn.has_value());
      co_return co_await retry_serialization(*conn, std::ref(bump), retry);
    }());
    EXPECT_EQ(result.has_value(), c.succeeds) << c.conflicts;
    if (!result) {
      EXPECT_EQ(result.error().sqlstate(), "40001") << result.error().display();
    }
    EXPECT_EQ(bump.runs, c.runs) << c.conflicts;
    const int now = std::stoi(db.scalar("SELECT n FROM counter"));
    EXPECT_EQ(now - before, c.counter) << c.conflicts;
    before = now;
  }
}

TEST(SerializationRetry, OtherFailuresRunOnce) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  serializable_counter(db);
  asio::io_context io;
  auto pool = Pool::create(io.get_executor(), postgres_config(db.config()), std::nullopt, 2);
  int runs = 0;
  auto result = pg_test::block_on(io, [&]() -> asio::awaitable<std::expected<void, DbError>> {
    auto conn = co_await pool->get();
    EXPECT_TRUE(conn.has_value());
    co_return co_await retry_serialization(*conn, [&](PooledConnection& c) -> asio::awaitable<std::expected<void, DbError>> {
      ++runs;
      auto tx = co_await c.begin();
      if (!tx) co_return std::unexpected(tx.error());
      auto bad = co_await tx->execute("INSERT INTO counter VALUES (1, 5)", Params());
      if (!bad) co_return std::unexpected(bad.error());
      co_return co_await tx->commit();
    });
  }());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_unique_violation());
  EXPECT_EQ(runs, 1);
}

// A statement on a pooled connection is a transaction of its own: one that waited for a
// concurrent writer's lock and is refused when that writer commits runs again by itself.
TEST(SerializationRetry, AStatementOutsideATransactionRunsAgain) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  serializable_counter(db);
  pg_test::HeldConnection held(db.config());
  held.exec("BEGIN");
  held.exec("UPDATE counter SET n = 10 WHERE id = 1");
  // Commits the held writer once the statement under test waits for its lock.
  std::thread writer([&] {
    pg_test::HeldConnection watch(db.config());
    while (watch.scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                     "wait_event_type = 'Lock'") == "0") {
      std::this_thread::yield();
    }
    held.exec("COMMIT");
  });
  asio::io_context io;
  auto pool = Pool::create(io.get_executor(), postgres_config(db.config()), std::nullopt, 2);
  auto bumped = pg_test::block_on(io, [&]() -> asio::awaitable<std::expected<std::uint64_t, DbError>> {
    auto conn = co_await pool->get();
    EXPECT_TRUE(conn.has_value());
    auto n = co_await conn->execute(kBump, Params());
    EXPECT_GE(conn->serialization_failures(), 1u);
    co_return n;
  }());
  writer.join();
  ASSERT_TRUE(bumped) << bumped.error().display();
  EXPECT_EQ(*bumped, 1u);
  EXPECT_EQ(db.scalar("SELECT n FROM counter"), "11");
}

}  // namespace
}  // namespace zv::db
