// The pool against a server of the test's own: restarted while statements run, and with TLS.
#include "src/db/pool.hpp"
#include "src/db/query.hpp"
#include "tests/support/pg_test_support.hpp"
#include "tests/support/private_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace zv::db {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Exercises borrowing against a PostgreSQL server that each test starts for itself, so the test
// can restart or reconfigure it freely. Each test gets a server or skips, changes that server or
// its load, then borrows through a pool and judges the outcome by counters or by returned text.
// The restart test shares atomic counters between its coroutines, two io threads and the polling
// main thread; the other two drive one coroutine at a time through block_on.
struct BoolRow {
  bool value;
  static BoolRow read(RowReader& r) { return {r.boolean(0)}; }
};
struct TextRow {
  std::string value;
  static TextRow read(RowReader& r) { return {r.text(0)}; }
};
BoundQuery<BoolRow> is_up(QueryClient& c) { return {c, "SELECT NOT pg_is_in_recovery()", {}}; }
// Filtering on pg_backend_pid() makes the answer describe the very connection that runs the query.
// An unencrypted session has a null version, which coalesce turns into an empty string.
BoundQuery<TextRow> tls_version(QueryClient& c) {
  return {c, "SELECT coalesce(version, '') FROM pg_stat_ssl WHERE pid = pg_backend_pid()", {}};
}

std::optional<pg_test::PrivateServer> private_server() {
  // Same gate as every database test; the private server needs the same PostgreSQL binaries.
  if (!pg_test::server_from_env()) return std::nullopt;
  return pg_test::PrivateServer::start();
}

// Waits (bounded) until `done` holds; the bound only stops a broken test from hanging.
template <typename F>
bool eventually(F done, std::chrono::seconds limit = 60s) {
  // A steady clock keeps the limit unaffected by changes to the system time. The condition is
  // tested before the clock, so one that already holds returns true without sleeping.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ServerLifecycle, PoolRecoversFromARestartWhileStatementsRun) {
  auto server = private_server();
  if (!server) GTEST_SKIP() << "no PostgreSQL server for this test";
  asio::io_context io;
  auto pool = Pool::create(io.get_executor(), postgres_config(server->config()), std::nullopt, 4);
  std::atomic<long> ok{0}, failed{0};
  std::atomic<int> finished{0};
  std::atomic<bool> stop{false};
  constexpr int kWorkers = 6;  // more than the pool holds, so some always wait
  for (int w = 0; w < kWorkers; ++w) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      while (!stop) {
        // The borrowed connection lives for one pass of the loop, so the six workers compete anew
        // for at most four connections on each pass.
        auto conn = co_await pool->get();
        if (!conn) {
          ++failed;
          continue;
        }
        auto r = co_await is_up(*conn).one();
        if (r) {
          ++ok;
        } else {
          ++failed;
        }
      }
      ++finished;
    }, asio::detached);
  }
  std::vector<std::thread> threads;
  // run() returns only when no work is left, so the workers must be told to stop before these
  // threads can be joined.
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  EXPECT_TRUE(eventually([&] { return ok > 200; }));
  ASSERT_TRUE(server->restart());
  // Taken after the restart, so earlier successes cannot count as recovery: with 350 here, the
  // next wait needs more than 550.
  const long before = ok;
  // Statements cut by the restart fail; afterwards the pool serves again on new connections.
  EXPECT_TRUE(eventually([&] { return ok > before + 200; }));
  stop = true;
  // No borrower is left waiting forever.
  EXPECT_TRUE(eventually([&] { return finished == kWorkers; }));
  for (auto& t : threads) t.join();
  EXPECT_LE(pool->status().size, 4u);
  EXPECT_EQ(pool->status().waiting, 0u);
}

// A test CA and a server certificate for "localhost" only.
struct TestCertificates {
  std::string dir, ca, cert, key;
};
std::optional<TestCertificates> make_certificates(const std::string& dir) {
  TestCertificates c{dir, dir + "/ca.pem", dir + "/server.crt", dir + "/server.key"};
  // Each step needs the files of the step before, so && ends the chain at the first failure and
  // the caller gets nullopt. The alternative name is passed in an extension file when the
  // certificate is signed.
  const std::string cmd = fmt::format(
      "cd {0} && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=zv-test-ca "
      "&& openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost "
      "&& printf 'subjectAltName=DNS:localhost' > ext.cnf "
      "&& openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.crt -days 2 "
      "-extfile ext.cnf",
      dir);
  if (!pg_test::run_command(cmd)) return std::nullopt;
  return c;
}

// Makes a new pool on each call, so no connection opened under an earlier trust setting is reused.
// The prefix of the returned text tells at which stage it failed.
std::string borrow_tls(asio::io_context& io, const config::DatabaseConfig& cfg) {
  auto pool = create_pool(io.get_executor(), cfg, true);
  if (!pool) return "create failed: " + pool.error().display();
  return pg_test::block_on(io, [&]() -> asio::awaitable<std::string> {
    auto conn = co_await (*pool)->get();
    if (!conn) co_return "borrow failed: " + conn.error().display();
    auto v = co_await tls_version(*conn).one();
    co_return v ? v->value : "query failed: " + v.error().display();
  }());
}

TEST(ServerLifecycle, TlsVerifiesTheServerAgainstTheTrustedRootsAndItsName) {
  auto server = private_server();
  if (!server) GTEST_SKIP() << "no PostgreSQL server for this test";
  auto certs = make_certificates(server->dir());
  if (!certs) GTEST_SKIP() << "openssl could not make test certificates";
  ASSERT_TRUE(server->enable_tls(certs->cert, certs->key));
  asio::io_context io;
  auto cfg = server->config();
  cfg.host = "localhost";

  const char* saved = std::getenv("SSL_CERT_FILE");
  // Copied before setenv runs, because that call may invalidate the pointer from getenv. The
  // pointer itself is later tested only for null, to tell an unset variable from an empty one.
  const std::string saved_value = saved ? saved : "";
  ::setenv("SSL_CERT_FILE", certs->ca.c_str(), 1);
  const std::string good = borrow_tls(io, cfg);
  EXPECT_TRUE(good == "TLSv1.2" || good == "TLSv1.3") << good;

  // Server and trusted root stay the same as in the successful borrow, so only the name check can
  // explain a different outcome.
  auto by_address = cfg;
  by_address.host = "127.0.0.1";  // not a name the certificate carries
  const std::string wrong_name = borrow_tls(io, by_address);
  EXPECT_TRUE(wrong_name.starts_with("borrow failed:")) << wrong_name;

  if (saved) {
    ::setenv("SSL_CERT_FILE", saved_value.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  const std::string untrusted = borrow_tls(io, cfg);  // the system's roots do not know the test CA
  EXPECT_TRUE(untrusted.starts_with("borrow failed:")) << untrusted;
}

TEST(ServerLifecycle, NoConfiguredPasswordMeansNoPasswordIsSent) {
  auto server = private_server();
  if (!server) GTEST_SKIP() << "no PostgreSQL server for this test";
  ASSERT_TRUE(server->require_password("pw-123"));
  asio::io_context io;
  auto borrow = [&](const config::DatabaseConfig& cfg) {
    auto pool = Pool::create(io.get_executor(), postgres_config(cfg), std::nullopt, 1);
    return pg_test::block_on(io, [&]() -> asio::awaitable<std::string> {
      auto conn = co_await pool->get();
      co_return conn ? std::string("connected") : conn.error().display();
    }());
  };
  ::setenv("PGPASSWORD", "pw-123", 1);  // must not be picked up
  auto without = server->config();
  const std::string refused = borrow(without);
  EXPECT_NE(refused, "connected");
  // Requiring the word keeps an unrelated failure, such as an unreachable server, from passing as
  // a refusal. The last borrow then shows that the same server accepts the configured password.
  EXPECT_NE(refused.find("password"), std::string::npos) << refused;
  auto with = server->config();
  with.password = "pw-123";
  EXPECT_EQ(borrow(with), "connected");
}

}  // namespace
}  // namespace zv::db
