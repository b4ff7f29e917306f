#include "src/app/servers/health.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>

#include "tests/support/private_server.hpp"

namespace zv::servers {
namespace {
namespace asio = boost::asio;

config::DatabaseConfig database_at(std::string host, std::uint16_t port) {
  const char* user = std::getenv("ZV_PG_USER");
  return {"postgres", std::move(host), port, user ? user : "postgres", std::nullopt};
}

// Where a call runs: straight on the io_context, or on a strand of its own over it as the server
// runs each connection (the probe then shares that strand).
enum class RunsOn { io_context, connection_strand };
constexpr RunsOn kBoth[] = {RunsOn::io_context, RunsOn::connection_strand};

std::future<http::Response> call(asio::io_context& io, const http::Handler& handler, http::Request& request,
                                 RunsOn on) {
  if (on == RunsOn::connection_strand) return asio::co_spawn(asio::make_strand(io), handler(request), asio::use_future);
  return asio::co_spawn(io, handler(request), asio::use_future);
}

unsigned ask(asio::io_context& io, const http::Handler& handler, RunsOn on = RunsOn::io_context) {
  http::Request request(http::Method::get, "/health");
  auto f = call(io, handler, request, on);
  io.restart();
  // The answer must come on its own deadline; a probe still hanging is not waited for.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready && std::chrono::steady_clock::now() < give_up)
    io.run_one_for(std::chrono::milliseconds(50));
  if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return 0;
  }
  auto response = f.get();
  EXPECT_TRUE(response.body().empty());
  return response.result_int();
}

unsigned health_status(const config::DatabaseConfig& database, RunsOn on = RunsOn::io_context) {
  asio::io_context io;
  auto pool = db::create_pool(io.get_executor(), database, /*use_tls=*/false);
  EXPECT_TRUE(pool.has_value());
  return ask(io, health_handler(*pool), on);
}

TEST(Health, AnswersWithTheDatabase) {
  const char* host = std::getenv("ZV_PG_HOST");
  const char* port = std::getenv("ZV_PG_PORT");
  if (!host || !port) GTEST_SKIP() << "ZV_PG_HOST is not set";
  for (auto on : kBoth)
    EXPECT_EQ(health_status(database_at(host, static_cast<std::uint16_t>(std::atoi(port))), on), 200u);
}

TEST(Health, NoDatabaseIsServiceUnavailable) {
  // A port that was free a moment ago: the connection is refused.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = probe.local_endpoint().port();
  probe.close();
  EXPECT_EQ(health_status(database_at("127.0.0.1", port)), 503u);
}

TEST(Health, SilentDatabaseIsServiceUnavailableAfterTheDeadline) {
  // Accepts connections (through the backlog) but never says a word.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_EQ(health_status(database_at("127.0.0.1", silent.local_endpoint().port())), 503u);
}

// Calls the handler `n` times at once and runs the io_context until every call has answered.
std::vector<unsigned> ask_all(asio::io_context& io, const http::Handler& handler, int n,
                              RunsOn on = RunsOn::io_context) {
  std::vector<std::future<http::Response>> answers;
  std::vector<http::Request> requests(n, http::Request(http::Method::get, "/health"));
  for (auto& request : requests) answers.push_back(call(io, handler, request, on));
  io.restart();
  auto all_ready = [&] {
    return std::all_of(answers.begin(), answers.end(),
                       [](auto& a) { return a.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!all_ready() && std::chrono::steady_clock::now() < give_up) io.run_one_for(std::chrono::milliseconds(50));
  std::vector<unsigned> statuses;
  for (auto& a : answers) {
    if (a.wait_for(std::chrono::seconds(0)) == std::future_status::ready) statuses.push_back(a.get().result_int());
  }
  return statuses;
}

// Runs the io_context until the pool holds nothing: no waiter, no connection open or opening.
db::Pool::Status drained(asio::io_context& io, const db::Pool& pool) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto busy = [&] { return pool.status().waiting != 0 || pool.status().size != 0; };
  while (busy() && std::chrono::steady_clock::now() < give_up) io.run_one_for(std::chrono::milliseconds(50));
  return pool.status();
}

TEST(Health, ProbesPastTheDeadlineLeaveNoQueueOnAStalledDatabase) {
  // Accepts connections (through the backlog) but never answers; two connections at most, so
  // all but two probes wait in the pool's queue when the deadline passes.
  for (auto on : kBoth) {
    SCOPED_TRACE(on == RunsOn::io_context ? "on the io_context" : "on a connection's strand");
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto database = database_at("127.0.0.1", silent.local_endpoint().port());
    auto pool = db::Pool::create(io.get_executor(), db::postgres_config(database), std::nullopt, 2);
    auto handler = health_handler(pool);
    auto statuses = ask_all(io, handler, 200, on);
    ASSERT_EQ(statuses.size(), 200u);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 503u), 200);
    auto status = drained(io, *pool);
    EXPECT_EQ(status.waiting, 0u) << "no probe may stay queued for a connection";
    EXPECT_EQ(status.size, 0u) << "no connection may stay open on a peer that does not answer";
  }
}

asio::awaitable<bool> borrow_and_run(db::PoolPtr pool) {
  auto conn = co_await pool->get();
  if (!conn) co_return false;
  auto done = co_await conn->ping();
  co_return done.has_value();
}

TEST(Health, AfterAStallTheNextBorrowerIsServedAtOnce) {
  if (!std::getenv("ZV_PG_HOST")) GTEST_SKIP() << "ZV_PG_HOST is not set";
  auto server = pg_test::PrivateServer::start();
  if (!server) GTEST_SKIP() << "no PostgreSQL binaries here";
  std::ifstream pid_file(server->data_dir() + "/postmaster.pid");
  std::string postmaster;
  ASSERT_TRUE(std::getline(pid_file, postmaster));
  asio::io_context io;
  auto pool = db::Pool::create(io.get_executor(), db::postgres_config(server->config()), std::nullopt, 2);
  auto handler = health_handler(pool);
  ASSERT_EQ(ask(io, handler), 200u);  // leaves one idle connection, whose statement will hang
  // The server and its backends stopped: TCP handshakes still complete through the backlog,
  // nothing answers.
  const std::string pids = postmaster + " $(pgrep -P " + postmaster + ")";
  ASSERT_TRUE(pg_test::run_command("kill -STOP " + pids));
  struct Resume {
    std::string pids;
    ~Resume() { pg_test::run_command("kill -CONT " + pids); }
  } resume{pids};
  auto statuses = ask_all(io, handler, 200);
  ASSERT_EQ(statuses.size(), 200u);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 503u), 200);
  auto status = drained(io, *pool);
  EXPECT_EQ(status.waiting, 0u);
  EXPECT_EQ(status.size, 0u);

  ASSERT_TRUE(pg_test::run_command("kill -CONT " + pids));
  // The session writer shares this pool: its next statement must not queue behind old probes.
  auto write = asio::co_spawn(io, borrow_and_run(pool), asio::use_future);
  io.restart();
  while (write.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(write.get());
  EXPECT_EQ(pool->status().waiting, 0u);
  EXPECT_EQ(ask(io, handler), 200u);
}

TEST(Health, FollowsTheDatabaseDownAndBackWithoutARestart) {
  if (!std::getenv("ZV_PG_HOST")) GTEST_SKIP() << "ZV_PG_HOST is not set";
  auto server = pg_test::PrivateServer::start();
  if (!server) GTEST_SKIP() << "no PostgreSQL binaries here";
  asio::io_context io;
  auto pool = db::create_pool(io.get_executor(), server->config(), /*use_tls=*/false);
  ASSERT_TRUE(pool.has_value());
  auto handler = health_handler(*pool);
  EXPECT_EQ(ask(io, handler), 200u);
  ASSERT_TRUE(pg_test::run_command("runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D " + server->data_dir() +
                                   " -m fast -w stop >/dev/null 2>&1 || /usr/lib/postgresql/15/bin/pg_ctl -D " +
                                   server->data_dir() + " -m fast -w stop >/dev/null 2>&1"));
  EXPECT_EQ(ask(io, handler), 503u);
  ASSERT_TRUE(server->restart());
  EXPECT_EQ(ask(io, handler), 200u);
}

}  // namespace
}  // namespace zv::servers
