/*
 * Tests the connection pool: which settings reach libpq, when connections open, who is lent which
 * one, and what becomes of broken or cancelled borrows. Where a test needs one borrower, block_on
 * runs a coroutine to its end on the test's io_context; where borrowers must queue, the test
 * spawns them and steps the context with poll and run. A PooledConnection goes back to the pool
 * when it is destroyed, so resetting an optional that holds one is the moment of return. Small
 * pool limits force reuse, and the server process id shows whether two borrows got the same
 * connection.
 */
#include "src/db/connection.hpp"
#include "src/db/pool.hpp"
#include "src/db/query.hpp"
#include "tests/support/pg_test_support.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>

namespace zv::db {
namespace {

namespace asio = boost::asio;

// A row type says through its static read how one result row becomes a value; columns are counted
// from 0.
struct Int8Row {
  std::int64_t value;
  static Int8Row read(RowReader& r) { return {r.int8(0)}; }
};
struct TextRow {
  std::string value;
  static TextRow read(RowReader& r) { return {r.text(0)}; }
};
struct BoolRow {
  bool value;
  static BoolRow read(RowReader& r) { return {r.boolean(0)}; }
};

// The process id identifies a connection: two borrows with equal ids were lent the same one.
// pg_backend_pid() returns a 4-byte integer, so the cast makes the column fit the r.int8 that
// reads it.
BoundQuery<Int8Row> backend_pid(QueryClient& c) { return {c, "SELECT pg_backend_pid()::int8", {}}; }
BoundQuery<TextRow> setting(QueryClient& c, std::string_view name) {
  return {c, "SELECT current_setting($1)", {name}};
}
// pg_stat_ssl holds one row per server process, so filtering on the own pid gives the single row
// that one() asks for.
BoundQuery<BoolRow> uses_ssl(QueryClient& c) {
  return {c, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()", {}};
}

// Every borrow looks at the socket, however recently the connection came back.
PoolPtr make_pool(asio::io_context& io, const config::DatabaseConfig& cfg, std::size_t max_size) {
  return Pool::create(io.get_executor(), postgres_config(cfg), std::nullopt, max_size, std::chrono::milliseconds(0));
}

// Port 0 lets the system pick a free port. Once the acceptor is gone nothing listens there, so a
// connect to the returned number is refused quickly, unless another process takes the port in
// between.
std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();  // closed again when `a` goes
}

TEST(Pool, SettingsCarryOnlyWhatTheConfigurationGives) {
  config::DatabaseConfig cfg{"app", "db.example", 5433, "svc", std::nullopt};
  auto keys = connect_keywords(postgres_config(cfg), std::nullopt);
  // An absent keyword gives nullopt, which differs from a keyword with an empty value: the checks
  // below rely on this to show that a setting was left out altogether.
  auto value = [&](std::string_view k) -> std::optional<std::string> {
    for (auto& [key, v] : keys) {
      if (key == k) return v;
    }
    return std::nullopt;
  };
  EXPECT_EQ(value("dbname"), "app");
  EXPECT_EQ(value("host"), "db.example");
  EXPECT_EQ(value("port"), "5433");
  EXPECT_EQ(value("user"), "svc");
  EXPECT_EQ(value("password"), std::nullopt);
  EXPECT_EQ(value("sslmode"), "disable");
  EXPECT_EQ(value("gssencmode"), "disable");
  EXPECT_EQ(value("application_name"), std::nullopt);
  EXPECT_EQ(value("connect_timeout"), std::nullopt);
  // No password file from the home directory.
  ASSERT_TRUE(value("passfile"));
  // The path handed to libpq must name a file that does not exist; without a passfile keyword
  // libpq would fall back to the one in the home directory.
  EXPECT_NE(::access(value("passfile")->c_str(), F_OK), 0);

  // The same configuration again, now with a password and a TLS connector: the password appears,
  // and sslmode moves from disable to verify-full, which checks both the certificate chain and the
  // host name.
  cfg.password = "s3cret";
  auto tls = build_tls_connector();
  ASSERT_TRUE(tls) << tls.error()->display();
  keys = connect_keywords(postgres_config(cfg), *tls);
  EXPECT_EQ(value("password"), "s3cret");
  EXPECT_EQ(value("sslmode"), "verify-full");
  EXPECT_EQ(value("ssl_min_protocol_version"), "TLSv1.2");
  EXPECT_EQ(value("ssl_max_protocol_version"), std::nullopt);
  EXPECT_EQ(value("sslrootcert"), tls->root_cert_file);
  EXPECT_EQ(value("sslsni"), "1");
}

// A pool starts with no connection, so a wrong address shows up at the first get() and not at
// creation. The failed attempt must not go on counting towards max_size, or a few failures would
// use up the pool.
TEST(Pool, CreatingTouchesNoDatabaseAndABorrowReportsTheConnectError) {
  asio::io_context io;
  config::DatabaseConfig cfg{"none", "127.0.0.1", closed_port(), "nobody", std::nullopt};
  auto pool = create_pool(io.get_executor(), cfg, false);
  ASSERT_TRUE(pool);
  EXPECT_EQ((*pool)->status().size, 0u);
  EXPECT_EQ((*pool)->status().max_size, Pool::default_max_size());
  // The lambda is called on the spot, and its captures live in the temporary closure. That is fine
  // here because block_on finishes the coroutine before the full expression ends.
  auto result = pg_test::block_on(io, [&]() -> asio::awaitable<std::string> {
    auto conn = co_await (*pool)->get();
    if (conn) co_return std::string("connected");
    EXPECT_EQ(conn.error().connect_error().kind(), DbError::Kind::Connect);
    EXPECT_TRUE(conn.error().cause());
    co_return conn.error().display();
  }());
  EXPECT_TRUE(result.starts_with("error creating a database connection: error connecting to server")) << result;
  EXPECT_EQ((*pool)->status().size, 0u);  // the failed slot is free again
}

// libpq takes defaults from PG* variables, so they are set before the pool is made. PGAPPNAME must
// be gone from the environment afterwards; the other two are checked by what the server reports
// for the search path and the database.
TEST(Pool, EnvironmentDoesNotReachTheConnection) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  ::setenv("PGAPPNAME", "from-environment", 1);
  ::setenv("PGOPTIONS", "-c search_path=nowhere", 1);
  ::setenv("PGDATABASE", "postgres", 1);
  asio::io_context io;
  auto pool = make_pool(io, db.config(), 2);
  EXPECT_EQ(std::getenv("PGAPPNAME"), nullptr);
  pg_test::block_on(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await pool->get();
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    auto app = co_await setting(*conn, "application_name").one();
    auto path = co_await setting(*conn, "search_path").one();
    auto database = co_await BoundQuery<TextRow>(*conn, "SELECT current_database()::text", {}).one();
    auto ssl = co_await uses_ssl(*conn).one();
    EXPECT_TRUE(app && path && database && ssl);
    if (!app || !path || !database || !ssl) co_return;
    EXPECT_EQ(app->value, "");
    EXPECT_NE(path->value, "nowhere");
    EXPECT_EQ(database->value, db.name());
    EXPECT_FALSE(ssl->value);  // without TLS nothing asks the server for it
  }());
}

TEST(Pool, TlsIsRequiredWhenAskedFor) {
  ZV_TEST_DATABASE_OR_SKIP(db);  // the test server speaks no TLS
  asio::io_context io;
  auto pool = create_pool(io.get_executor(), db.config(), true);
  ASSERT_TRUE(pool);
  EXPECT_TRUE((*pool)->uses_tls());
  auto error = pg_test::block_on(io, [&]() -> asio::awaitable<std::string> {
    auto conn = co_await (*pool)->get();
    // A successful borrow gives a text without "SSL", so falling back to a plain connection would
    // fail the check below.
    co_return conn ? std::string() : conn.error().display();
  }());
  EXPECT_NE(error.find("SSL"), std::string::npos) << error;
}

// A job's statements follow each other on one connection whose server process is still
// running, instead of going round every idle connection in turn.
TEST(Pool, TheConnectionGivenBackLastIsLentFirst) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  asio::io_context io;
  auto pool = make_pool(io, db.config(), 3);
  // Keeps the process id beside the connection, so that the id can still be compared after the
  // connection was moved out.
  struct Lent {
    PooledConnection conn;
    std::int64_t pid;
  };
  auto borrow = [&]() -> asio::awaitable<std::optional<Lent>> {
    auto c = co_await pool->get();
    EXPECT_TRUE(c.has_value());
    if (!c) co_return std::nullopt;
    auto pid = co_await backend_pid(*c).one();
    EXPECT_TRUE(pid.has_value());
    if (!pid) co_return std::nullopt;
    co_return Lent{std::move(*c), pid->value};
  };
  pg_test::block_on(io, [&]() -> asio::awaitable<void> {
    std::vector<Lent> held;
    for (int i = 0; i < 3; ++i) {
      auto lent = co_await borrow();
      if (!lent) co_return;
      held.push_back(std::move(*lent));
    }
    // Given back in the order borrowed: the third goes back last.
    const std::int64_t last = held.back().pid;
    // Each connection is moved into a local that dies at the end of its own iteration, which fixes
    // the order of return. Clearing the vector would leave that order to the library.
    for (auto& l : held) PooledConnection gone = std::move(l.conn);
    for (int round = 0; round < 3; ++round) {
      // The borrowed connection goes back at the end of each round and is again the last one
      // returned, so all three rounds must see the same id. A pool lending the oldest first would
      // already give another id in round 0.
      auto lent = co_await borrow();
      if (lent) EXPECT_EQ(lent->pid, last) << "round " << round;
    }
  }());
  EXPECT_EQ(pool->status().idle, 3u);
}

TEST(Pool, BorrowersWaitInArrivalOrderUntilAConnectionComesBack) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  asio::io_context io;
  auto pool = make_pool(io, db.config(), 1);
  std::optional<PooledConnection> held;
  pg_test::block_on(io, [&]() -> asio::awaitable<void> {
    auto c = co_await pool->get();
    EXPECT_TRUE(c.has_value());
    if (c) held.emplace(std::move(*c));
  }());
  ASSERT_TRUE(held);
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    // The lambda is passed uncalled, so co_spawn keeps it, and with it the copy of i, alive as
    // long as the coroutine runs. Calling it here would leave the coroutine with captures of a
    // destroyed temporary.
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      auto c = co_await pool->get();
      EXPECT_TRUE(c.has_value());
      order.push_back(i);
      auto pid = co_await backend_pid(*c).one();
      EXPECT_TRUE(pid.has_value());
    }, asio::detached);
  }
  // An io_context that ran out of work stays stopped until restart(), and poll() would then do
  // nothing. poll() runs what is ready without blocking, enough to bring all three borrowers into
  // the queue.
  io.restart();
  io.poll();
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(pool->status().waiting, 3u);
  held.reset();  // back to the pool: the first waiter gets it, then the next
  io.restart();
  io.run();
  // Each borrower notes its number as soon as it is served, then ends and thereby passes the
  // connection on. A size of 1 below shows that one connection served all of them.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(pool->status().size, 1u);
  EXPECT_EQ(pool->status().idle, 1u);
}

// The second argument makes the server wait up to 5000 ms for the process to end, so the next
// statement meets a dead connection instead of racing with the signal. The call goes through db,
// not through the connection being killed.
void terminate_backend(const pg_test::TestDatabase& db, std::int64_t pid) {
  db.exec(fmt::format("SELECT pg_terminate_backend({}, 5000)", pid));
}

TEST(Pool, BrokenConnectionsAreDroppedAndReplaced) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  asio::io_context io;
  auto pool = make_pool(io, db.config(), 1);
  // Killed while borrowed: the statement fails, the connection is dropped on return.
  pg_test::block_on(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await pool->get();
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    auto pid = co_await backend_pid(*conn).one();
    EXPECT_TRUE(pid.has_value());
    if (!pid) co_return;
    terminate_backend(db, pid->value);
    auto after = co_await backend_pid(*conn).one();
    EXPECT_FALSE(after.has_value());
    EXPECT_TRUE(conn->is_broken());
  }());
  // With max_size 1 a broken connection still counted here would block each later borrow, so the
  // size has to be back at 0.
  EXPECT_EQ(pool->status().size, 0u);
  // Killed while idle in the pool (a server restart): the next borrow notices and reconnects.
  std::int64_t first = 0;
  pg_test::block_on(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await pool->get();
    auto pid = co_await backend_pid(*conn).one();
    EXPECT_TRUE(pid.has_value());
    if (pid) first = pid->value;
  }());
  terminate_backend(db, first);
  // The connection came back only a moment ago. The zero duration given in make_pool makes the
  // borrow look at the socket all the same, and the different process id proves the reconnect.
  pg_test::block_on(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await pool->get();
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    auto pid = co_await backend_pid(*conn).one();
    EXPECT_TRUE(pid.has_value());
    if (pid) {
      EXPECT_NE(pid->value, first);
    }
  }());
  EXPECT_EQ(pool->status().size, 1u);
}

// The waiter is queued before the kill. When the dead connection is given back there is nothing to
// hand over, so the pool has to open a new one for the waiter; otherwise served stays false.
TEST(Pool, AWaiterIsNotStrandedWhenTheConnectionItWaitsForBreaks) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  asio::io_context io;
  auto pool = make_pool(io, db.config(), 1);
  std::optional<PooledConnection> held;
  std::int64_t pid = 0;
  pg_test::block_on(io, [&]() -> asio::awaitable<void> {
    auto c = co_await pool->get();
    auto p = co_await backend_pid(*c).one();
    pid = p ? p->value : 0;
    held.emplace(std::move(*c));
  }());
  bool served = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto c = co_await pool->get();
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    auto p = co_await backend_pid(*c).one();
    served = p.has_value() && p->value != pid;
  }, asio::detached);
  io.restart();
  io.poll();
  terminate_backend(db, pid);
  held.reset();
  io.restart();
  io.run();
  EXPECT_TRUE(served);
}

TEST(Pool, ACancelledWaiterLeavesTheQueue) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  asio::io_context io;
  auto pool = make_pool(io, db.config(), 1);
  std::optional<PooledConnection> held;
  pg_test::block_on(io, [&]() -> asio::awaitable<void> {
    auto c = co_await pool->get();
    if (c) held.emplace(std::move(*c));
  }());
  ASSERT_TRUE(held);
  asio::cancellation_signal cancel;
  // Empty until the completion handler has run, which keeps "did not finish" apart from "finished
  // without a connection".
  std::optional<bool> got;
  // The lambda captures nothing and takes the pool by value, so the coroutine frame itself keeps
  // the pool alive.
  auto borrow = [](PoolPtr p) -> asio::awaitable<bool> { co_return (co_await p->get()).has_value(); };
  asio::co_spawn(io, borrow(pool),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, bool r) { got = r; }));
  io.restart();
  io.poll();
  EXPECT_EQ(pool->status().waiting, 1u);
  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.run();
  // This holds whether get() returned an error or the coroutine ended with an exception, since
  // asio then passes a default bool, which is false.
  EXPECT_EQ(got, std::optional<bool>(false));
  EXPECT_EQ(pool->status().waiting, 0u);
  held.reset();  // goes idle instead of to the cancelled borrower
  EXPECT_EQ(pool->status().idle, 1u);
}

TEST(Pool, ABorrowerCancelledWhileItConnectsGivesItsSlotBack) {
  // Cancelled while the address is being resolved, the borrower fails at its next wait with
  // an exception; the slot it was opening must come back all the same.
  asio::io_context io;
  auto pool = make_pool(io, {"postgres", "127.0.0.1", closed_port(), "postgres", std::nullopt}, 1);
  asio::cancellation_signal cancel;
  // The outer optional tells whether the coroutine ended at all, whatever exception it ended with.
  std::optional<std::exception_ptr> ended;
  auto borrow = [](PoolPtr p) -> asio::awaitable<bool> { co_return (co_await p->get()).has_value(); };
  asio::co_spawn(io, borrow(pool),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, bool) { ended = e; }));
  // One handler is enough to start the coroutine and take it to its first wait. The size of 1
  // shows that the slot is counted while the connection is still being opened.
  io.poll_one();
  ASSERT_EQ(pool->status().size, 1u);
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  ASSERT_TRUE(ended);
  EXPECT_EQ(pool->status().size, 0u);
}

}  // namespace
}  // namespace zv::db
