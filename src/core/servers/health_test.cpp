/*
 * Puts the health handler in front of a working, a refusing, a silent and a restarted database,
 * and expects 200 only where the query is answered and 503 elsewhere. Pool and handler share an
 * io_context that runs only while ask() turns it. Tests that need a real PostgreSQL skip
 * themselves when the environment offers none.
 */
#include "src/core/servers/health.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>

#include "tests/support/private_server.hpp"

namespace zv::servers {
namespace {
namespace asio = boost::asio;

config::DatabaseConfig database_at(std::string host, std::uint16_t port) {
  const char* user = std::getenv("ZV_PG_USER");
  return {"postgres", std::move(host), port, user ? user : "postgres", std::nullopt};
}

unsigned ask(asio::io_context& io, const http::Handler& handler) {
  http::Request request(http::Method::get, "/health");
  auto f = asio::co_spawn(io, handler(request), asio::use_future);
  // An earlier call may have left the context stopped for lack of work, and a stopped context runs
  // nothing until it is restarted.
  io.restart();
  // The answer must come on its own deadline; a probe still hanging is not waited for.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Waiting zero seconds only polls the future. Each step is cut off at 50 ms so that the
  // five-second limit, well above the handler's one-second deadline, is checked even when no event
  // arrives.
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

unsigned health_status(const config::DatabaseConfig& database) {
  asio::io_context io;
  auto pool = db::create_pool(io.get_executor(), database, /*use_tls=*/false);
  EXPECT_TRUE(pool.has_value());
  return ask(io, health_handler(*pool));
}

TEST(Health, AnswersWithTheDatabase) {
  const char* host = std::getenv("ZV_PG_HOST");
  const char* port = std::getenv("ZV_PG_PORT");
  if (!host || !port) GTEST_SKIP() << "ZV_PG_HOST is not set";
  EXPECT_EQ(health_status(database_at(host, static_cast<std::uint16_t>(std::atoi(port)))), 200u);
}

TEST(Health, NoDatabaseIsServiceUnavailable) {
  // A port that was free a moment ago: the connection is refused.
  asio::io_context io;
  // Port 0 lets the system pick a free port, which is read back before the acceptor closes.
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = probe.local_endpoint().port();
  probe.close();
  EXPECT_EQ(health_status(database_at("127.0.0.1", port)), 503u);
}

TEST(Health, SilentDatabaseIsServiceUnavailableAfterTheDeadline) {
  // Accepts connections (through the backlog) but never says a word.
  asio::io_context io;
  // Must stay open until the answer is in; closing it would turn this into the refused case above.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_EQ(health_status(database_at("127.0.0.1", silent.local_endpoint().port())), 503u);
}

// One pool and one handler serve all three calls, so the last 200 shows that the pool gets past
// the connections lost in the shutdown.
TEST(Health, FollowsTheDatabaseDownAndBackWithoutARestart) {
  if (!std::getenv("ZV_PG_HOST")) GTEST_SKIP() << "ZV_PG_HOST is not set";
  auto server = pg_test::PrivateServer::start();
  if (!server) GTEST_SKIP() << "no PostgreSQL binaries here";
  asio::io_context io;
  auto pool = db::create_pool(io.get_executor(), server->config(), /*use_tls=*/false);
  ASSERT_TRUE(pool.has_value());
  auto handler = health_handler(*pool);
  EXPECT_EQ(ask(io, handler), 200u);
  // Fast mode cuts open connections instead of waiting for clients to leave, and -w returns only
  // once the server has stopped. If the attempt through runuser fails, pg_ctl is run directly.
  ASSERT_TRUE(pg_test::run_command("runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D " + server->data_dir() +
                                   " -m fast -w stop >/dev/null 2>&1 || /usr/lib/postgresql/15/bin/pg_ctl -D " +
                                   server->data_dir() + " -m fast -w stop >/dev/null 2>&1"));
  EXPECT_EQ(ask(io, handler), 503u);
  ASSERT_TRUE(server->restart());
  EXPECT_EQ(ask(io, handler), 200u);
}

}  // namespace
}  // namespace zv::servers
