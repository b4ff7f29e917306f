// The sign-in sync route and the admin area over HTTP, against PostgreSQL.

#include "lib/http/server.hpp"
#include "lib/log/log.hpp"
#include "lib/http_client/http_client.hpp"
#include "src/admin/handlers.hpp"
#include "src/auth/testing/test_keys.hpp"
#include "src/auth/token_signing.hpp"
#include "src/auth/user_sync.hpp"
#include "src/core/localization/fluent_translator.hpp"
#include "src/db/pool.hpp"
#include "tests/support/pg_test_support.hpp"
#include "tests/support/private_server.hpp"

#include <argon2.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <regex>
#include <thread>

namespace zv {
namespace {

namespace asio = boost::asio;

// Hashed into the config by SetUpTestSuite. The tests post it form-encoded as a literal,
// "password=open+sesame", so a change here has to be made in those bodies too.
constexpr std::string_view kAdminPassword = "open sesame";

// Binding to port 0 lets the kernel pick a free port. The acceptor closes when the function
// returns, so nothing listens on the returned number and connections to it are refused.
std::uint16_t unused_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Uses one pass, 64 KiB of memory and one lane to keep each login in the tests quick. The raw-hash
// pointer is null because only the encoded text is wanted; that text carries the parameters and
// the salt along with the 32-byte hash.
std::string argon2id_phc(std::string_view password) {
  const std::string salt = "auth-routes-salt";
  char encoded[256];
  argon2_hash(1, 64, 1, password.data(), password.size(), salt.data(), salt.size(), nullptr, 32, encoded,
              sizeof encoded, Argon2_id, ARGON2_VERSION_13);
  return encoded;
}

// Stands in for the server's translator layer: the first path segment is the language.
http::Layer translator_from_path() {
  return [](http::Request& request, http::Next next) -> asio::awaitable<http::Response> {
    // For "/es/logged_in.html", dropping the leading slash and cutting at the next one leaves
    // "es".
    std::string_view path = request.path().substr(1);
    const std::string code(path.substr(0, path.find('/')));
    // The translator has to be in the request's extensions before next runs, since whatever next
    // calls sees the request as it is at that moment.
    request.extensions().insert(localization::FluentTranslatorPtr(
        std::make_shared<const localization::FluentTranslator>(code, langid::LanguageIdentifier{code, "", "", {}})));
    co_return co_await next(request);
  };
}

// One server over one pool (live or pointing at a port where nothing listens).
struct Site {
  std::shared_ptr<repo::UserRepository> users;
  std::shared_ptr<repo::AdminSessionRepository> sessions;
  std::unique_ptr<http::Server> server;
  std::string base;
};

// All tests share one database, two servers and one I/O thread, built once per suite. Rows and
// cache entries left by one test stay visible to the next, so tests use ids of their own or
// compare counts taken before and after.
class AuthRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without a configured PostgreSQL host nothing is built and the static pointers stay null.
    // SetUp then skips each test, and TearDownTestSuite returns early on the null io_.
    if (std::getenv("ZV_PG_HOST") == nullptr) return;
    key_ = new auth::testing::RsaTestKey(auth::testing::make_rsa_test_key());
    db_ = new pg_test::TestDatabase(std::move(*pg_test::TestDatabase::create()));

    auto config = std::make_shared<config::AppConfig>();
    // The cookie names set here are written out again in the tests' Cookie headers. The public key
    // is the partner of the private key that token() signs with, which is what makes those tokens
    // verify.
    config->clerk_config.token_cookie = "__session";
    config->clerk_config.public_key = key_->public_spki;
    config->admin_area_config.password_hash = argon2id_phc(kAdminPassword);
    config->admin_area_config.cookie_name = "admin_session";
    config->admin_area_config.session_timeout_minutes = 60;
    config->session_cache_config.admin_max_capacity = 100;
    config_ = config;

    io_ = new asio::io_context();
    blocking_ = new asio::thread_pool(1);
    // live_ has to be built before down_, because make_site keeps the pool of its first call as
    // live_pool_.
    live_ = new Site(make_site(db_->config().port));
    down_ = new Site(make_site(unused_port()));
    io_thread_ = new std::thread([] {
      // The work guard keeps run() from returning while no request or query is pending. Because of
      // it the loop ends only through the explicit stop() in TearDownTestSuite.
      auto guard = asio::make_work_guard(*io_);
      io_->run();
    });
    client_ = new http_client::Client({.limits = {.connect_timeout = std::chrono::seconds(5),
                                                  .total_timeout = std::chrono::seconds(30)}});
  }

  // Only the port differs from the test database's settings, so a site built with unused_port()
  // has valid credentials and fails purely at connecting.
  static Site make_site(std::uint16_t port) {
    auto settings = db::postgres_config(db_->config());
    settings.port = port;
    auto pool = db::Pool::create(io_->get_executor(), settings, std::nullopt, 4);
    // Kept for tests that build their own AdminSessionRepository over the working database. Later
    // calls, such as the one for down_, leave it alone.
    if (!live_pool_) live_pool_ = pool;
    return make_site(std::move(pool));
  }

  // Takes a ready pool, so a test can also build a site over a database server of its own. Each
  // site gets its own repositories and therefore its own session cache.
  static Site make_site(db::PoolPtr pool) {
    Site site;
    site.users = std::make_shared<repo::UserRepository>(pool);
    site.sessions = std::make_shared<repo::AdminSessionRepository>(pool, repo::admin_session_cache_options(*config_));

    http::Router router = auth::sign_in_sync_routes(config_, site.users);
    // Added while the router holds just the sign-in sync routes; the admin routes, whose paths
    // have no language segment, are merged in afterwards.
    router.layer(translator_from_path());
    router.merge(admin::admin_routes(config_, site.sessions));
    router.merge(admin::admin_login_routes({.config = config_, .sessions = site.sessions, .blocking = blocking_}));
    // Port 0 again lets the kernel choose, and the real port is read back from local_endpoint()
    // for the base URL. Sites can therefore run side by side without agreeing on ports.
    auto server = http::Server::bind(io_->get_executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                     std::move(router).into_handler());
    if (!server) throw std::runtime_error(server.error().message);
    site.server = std::move(*server);
    site.server->start();
    site.base = fmt::format("http://127.0.0.1:{}", site.server->local_endpoint().port());
    return site;
  }

  // Order matters here. The servers stop first, then the loop is stopped and its thread joined, so
  // no handler is running when the sites and pools are destroyed. The io_context goes only after
  // them.
  static void TearDownTestSuite() {
    if (io_ == nullptr) return;
    live_->server->stop();
    down_->server->stop();
    for (auto& site : extra_sites_) site.server->stop();
    io_->stop();
    io_thread_->join();
    delete client_;
    // Pools and their connections go before the io_context their sockets belong to.
    delete live_;
    delete down_;
    for (auto& site : extra_sites_) site.server->stop();
    extra_sites_.clear();
    // This is a shared owner of the live site's pool, so deleting live_ alone would leave the pool
    // alive past the io_context.
    live_pool_.reset();
    delete io_thread_;
    blocking_->join();
    delete blocking_;
    delete io_;
    delete db_;
    delete key_;
  }

  void SetUp() override {
    // The skip keeps test bodies from running with the null pointers that SetUpTestSuite leaves
    // behind when the variable is missing.
    if (std::getenv("ZV_PG_HOST") == nullptr) GTEST_SKIP() << "ZV_PG_HOST is not set";
  }

  // Throws only when no response could be had at all. Error statuses and redirects come back as
  // ordinary responses, which is how the tests can check a 303 and its location.
  static http_client::Response send(const Site& site, std::string method, std::string path,
                                    http_client::Headers headers = {}, std::string body = {}) {
    auto result = client_->perform({std::move(method), site.base + path, std::move(headers), std::move(body)});
    if (!result) throw std::runtime_error(result.error().display());
    return std::move(*result);
  }

  // Claims without "exp" get one 300 seconds ahead, so a test names only the claims it cares
  // about. A caller that sets "exp" itself keeps its value.
  static std::string token(nlohmann::json claims) {
    if (!claims.contains("exp"))
      claims["exp"] =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
              .count() + 300;
    return *auth::sign_rs256_token(key_->private_pkcs8, claims);
  }

  // Compares names without regard to case and returns every match in order. Tests can thus tell no
  // cookie from one cookie, and would notice a second Set-Cookie header.
  static std::vector<std::string> header_values(const http_client::Response& r, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& h : r.headers)
      if (strcasecmp(h.name.c_str(), std::string(name).c_str()) == 0) out.push_back(h.value);
    return out;
  }

  // The body is sent as given, so callers must form-encode it themselves: a space is "+", and
  // other bytes are written like %C3.
  static http_client::Response login(const Site& site, std::string body,
                                     std::string content_type = "application/x-www-form-urlencoded") {
    return send(site, "POST", "/adm-auth.html", {{"Content-Type", std::move(content_type)}}, std::move(body));
  }

  // Runs a coroutine on the servers' io_context and waits for its result.
  template <typename T>
  static T on_io(asio::awaitable<T> work) {
    // get() blocks the calling thread and rethrows what the coroutine threw. It must not be called
    // from the I/O thread: that thread alone runs the loop, so it would wait for work it can no
    // longer do.
    return asio::co_spawn(*io_, std::move(work), asio::use_future).get();
  }

  static inline auth::testing::RsaTestKey* key_ = nullptr;
  static inline pg_test::TestDatabase* db_ = nullptr;
  // Set by the first make_site(port) call, so it refers to the pool of live_.
  static inline db::PoolPtr live_pool_;
  static inline std::shared_ptr<const config::AppConfig> config_;
  static inline asio::io_context* io_ = nullptr;
  static inline asio::thread_pool* blocking_ = nullptr;
  static inline std::thread* io_thread_ = nullptr;
  static inline Site* live_ = nullptr;
  // Its pool points at a port without a listener, so whatever it answers successfully came from
  // the cache or needed no database.
  static inline Site* down_ = nullptr;
  // Sites built inside a test are parked here so that they outlive it and are taken down in order
  // with the others. Adding a site may move the earlier ones, so a reference into the vector holds
  // only until the next push_back.
  static inline std::vector<Site> extra_sites_;
  static inline http_client::Client* client_ = nullptr;
};

TEST_F(AuthRoutesTest, SyncCreatesTheUserOnceAndThenOnlyTouchesIt) {
  const std::string cookie =
      "__session=" + token({{"sub", "user_sync_1"}, {"user_id", "user_sync_1"}, {"first_name", ""},
                            {"last_name", "X"}, {"email", "first@example.org"}});
  auto first = send(*live_, "PUT", "/es/logged_in.html", {{"Cookie", cookie}});
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "Ok");
  EXPECT_EQ(first.header("content-type").value_or(""), "text/plain; charset=utf-8");

  const std::string where = " FROM \"user\" WHERE provider_user_id = 'user_sync_1'";
  ASSERT_EQ(db_->scalar("SELECT count(*)" + where), "1");
  // The display name joins first and last name with a space even when the first is empty: "" and
  // "X" give " X".
  EXPECT_EQ(db_->scalar("SELECT display_name" + where), " X");
  EXPECT_EQ(db_->scalar("SELECT notify_by_email::text" + where), "false");
  EXPECT_EQ(db_->scalar("SELECT email" + where), "first@example.org");
  const std::string id = db_->scalar("SELECT id::text" + where);
  // In the text form, 8 digits, a dash, 4 digits and a dash fill indexes 0 to 13, so index 14 is
  // the version digit.
  EXPECT_EQ(id[14], '4');  // a version-4 UUID
  // Moving the login time far back makes the second sync's update visible whatever the clock
  // resolution. The substr drops the FROM part of the shared clause, since UPDATE names its table
  // itself.
  db_->exec("UPDATE \"user\" SET last_log_in = '2001-01-01T00:00:00Z'" + where.substr(where.find(" WHERE")));

  // Same user id, but a new first name and e-mail and no last name. The checks below expect none
  // of this to reach the row; only last_log_in may move.
  const std::string changed =
      "__session=" + token({{"sub", "user_sync_1"}, {"user_id", "user_sync_1"}, {"first_name", "New"},
                            {"email", "second@example.org"}});
  auto second = send(*live_, "PUT", "/es/logged_in.html", {{"Cookie", changed}});
  EXPECT_EQ(second.status, 200);
  ASSERT_EQ(db_->scalar("SELECT count(*)" + where), "1");
  EXPECT_EQ(db_->scalar("SELECT id::text" + where), id);
  EXPECT_EQ(db_->scalar("SELECT email" + where), "first@example.org");
  // The coalesce tells a stored empty string from NULL: the empty first name of the first token
  // was kept as "".
  EXPECT_EQ(db_->scalar("SELECT coalesce(first_name, '<null>')" + where), "");
  EXPECT_EQ(db_->scalar("SELECT display_name" + where), " X");
  EXPECT_EQ(db_->scalar("SELECT (last_log_in > '2001-01-02T00:00:00Z')::text" + where), "true");
}

// A first sign-in that arrives in two requests at once: both miss the user, both insert it. A
// lock that lets reads through but holds inserts keeps both waiting until both have looked.
TEST_F(AuthRoutesTest, SyncOfOneNewUserInTwoRequestsAtOnceGivesOneRowAndTwoOks) {
  // The lock sits on a connection of its own, because db_ is needed for polling while the lock is
  // held.
  pg_test::HeldConnection lock(db_->config());
  lock.exec("BEGIN; LOCK TABLE \"user\" IN SHARE MODE");
  const std::string cookie = "__session=" + token({{"sub", "s"}, {"user_id", "user_race"}, {"first_name", "Rae"}});
  // Each request runs on its own thread because send() blocks. The live pool allows four
  // connections, so both can hold one while they wait on the lock.
  auto first = std::async(std::launch::async, [&] { return send(*live_, "PUT", "/en/logged_in.html", {{"Cookie", cookie}}); });
  auto second = std::async(std::launch::async, [&] { return send(*live_, "PUT", "/en/logged_in.html", {{"Cookie", cookie}}); });
  const std::string waiting =
      "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()";
  bool both_waiting = false;
  // Polls for at least ten seconds at worst, 1000 rounds of 10 ms, and leaves as soon as both
  // sessions are seen waiting.
  for (int i = 0; i < 1000 && !both_waiting; ++i) {
    both_waiting = db_->scalar(waiting) == "2";
    if (!both_waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // An EXPECT rather than an ASSERT, so the COMMIT below runs even on failure. Returning early
  // would destroy the std::async futures first, and their destructors wait for requests still held
  // up by the lock.
  EXPECT_TRUE(both_waiting);
  lock.exec("COMMIT");
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM \"user\" WHERE provider_user_id = 'user_race'"), "1");
  EXPECT_EQ(db_->scalar("SELECT first_name FROM \"user\" WHERE provider_user_id = 'user_race'"), "Rae");
}

// With neither first nor last name in the token, the display name falls back to the username
// claim.
TEST_F(AuthRoutesTest, SyncStoresTheUserNameAsDisplayNameWhenNoNamesCome) {
  const std::string cookie = "__session=" + token({{"sub", "s"}, {"user_id", "user_sync_2"}, {"username", "nick"}});
  EXPECT_EQ(send(*live_, "PUT", "/en/logged_in.html", {{"Cookie", cookie}}).status, 200);
  EXPECT_EQ(db_->scalar("SELECT display_name FROM \"user\" WHERE provider_user_id = 'user_sync_2'"), "nick");
}

TEST_F(AuthRoutesTest, SyncWithoutValidTokenRedirectsOrAnswers401) {
  auto redirect = send(*live_, "PUT", "/es/logged_in.html", {{"Cookie", "__session=forged"}});
  EXPECT_EQ(redirect.status, 303);
  EXPECT_EQ(redirect.header("location").value_or(""), "/es/auth.html");
  // The rejected token's cookie is overwritten with an empty value as part of the redirect.
  EXPECT_EQ(header_values(redirect, "set-cookie"), std::vector<std::string>{"__session="});

  // This request sends no session cookie and carries hx-request. The header's value is "false" and
  // the answer is still 401, so the choice does not depend on the value being "true".
  auto htmx = send(*live_, "PUT", "/es/logged_in.html", {{"hx-request", "false"}});
  EXPECT_EQ(htmx.status, 401);
  EXPECT_TRUE(htmx.body.empty());
  EXPECT_TRUE(header_values(htmx, "set-cookie").empty());
}

TEST_F(AuthRoutesTest, SyncWithTheDatabaseDownAnswers500AndLogsThePoolError) {
  // The capture has to exist before the request is sent, since the error is logged while the
  // server handles it.
  log::ScopedCapture capture;
  const std::string cookie = "__session=" + token({{"sub", "s"}, {"user_id", "user_sync_3"}});
  auto response = send(*down_, "PUT", "/en/logged_in.html", {{"Cookie", cookie}});
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "Internal Server Error");
  bool logged = false;
  for (const auto& record : capture.sink().records()) {
    // The client sees only the generic body, while the cause goes to the log. Results are or-ed
    // together because other records may be captured around the wanted one.
    logged |= record.target == "server::apperror" && record.message.starts_with("Unhandled error: ") &&
              record.message.find("Database pool error: ") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(AuthRoutesTest, SyncFailsWhileTwoRowsShareTheProviderId) {
  // The unique constraint has to go before two rows with the same provider id can be inserted.
  db_->exec("ALTER TABLE \"user\" DROP CONSTRAINT user_provider_user_id_key");
  for (int i = 0; i < 2; ++i) {
    db_->exec(
        "INSERT INTO \"user\" (id, provider_user_id, last_log_in, display_name, notify_by_email) "
        "VALUES (gen_random_uuid(), 'user_twice', now(), 'Twice', false)");
  }
  const std::string cookie = "__session=" + token({{"sub", "s"}, {"user_id", "user_twice"}});
  EXPECT_EQ(send(*live_, "PUT", "/en/logged_in.html", {{"Cookie", cookie}}).status, 500);
  // The failed sync must neither add a third row nor remove one of the two.
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM \"user\" WHERE provider_user_id = 'user_twice'"), "2");
}

TEST_F(AuthRoutesTest, LoginPageShowsTheForm) {
  auto page = send(*live_, "GET", "/adm-auth.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type").value_or(""), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Enter password</title>"), std::string::npos);
  // The relative action resolves against /adm-auth.html to the same path, which is where login()
  // posts.
  EXPECT_NE(page.body.find("<form action=\"adm-auth.html\" method=\"post\">"), std::string::npos);
}

TEST_F(AuthRoutesTest, LoginRefusesShortAndWrongPasswordsWithoutStoringAnything) {
  // The session table is shared with the tests that do log in, so the count is compared with its
  // earlier value and not with zero.
  const auto sessions_before = db_->scalar("SELECT count(*) FROM admin_sessions");
  struct Case {
    std::string body;
    std::string shown;
  };
  // "abcd" fails on length before any comparison. The last two decode to "open sesamE" and "open
  // sesame " with a trailing space, so the check is case-sensitive and does not trim. Each refusal
  // is a 200 that shows the page again with its message.
  const Case cases[] = {
      {"password=abcd", "<strong>password:</strong><div>Password too short</div>"},
      // Five two-byte letters pass the length rule (ten bytes, five characters).
      {"password=%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9", "Password is incorrect"},
      {"password=open+sesamE", "Password is incorrect"},
      {"password=open+sesame+", "Password is incorrect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto page = login(*live_, c.body);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(c.shown), std::string::npos);
    EXPECT_TRUE(header_values(page, "set-cookie").empty());
  }
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM admin_sessions"), sessions_before);
}

TEST_F(AuthRoutesTest, LoginRefusesBodiesTheFormReaderCannotRead) {
  // The password itself is right here and in the repeated-field case, so these refusals come from
  // reading the form and not from the password check. A wrong content type gives 415; a missing or
  // doubled field gives 422.
  EXPECT_EQ(login(*live_, "password=open+sesame", "text/plain").status, 415);
  EXPECT_EQ(login(*live_, "pass=open+sesame").status, 422);
  EXPECT_EQ(login(*live_, "password=open+sesame&password=open+sesame").status, 422);
}

TEST_F(AuthRoutesTest, LoginWithTheRightPasswordOpensASessionThatReachesTheHomePage) {
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    // The unknown field "extra" is ignored, unlike a missing or repeated password field.
    auto response = login(*live_, "extra=1&password=open+sesame");
    ASSERT_EQ(response.status, 303);
    EXPECT_EQ(response.header("location").value_or(""), "/admin/admin.html");
    EXPECT_TRUE(response.body.empty());
    const auto cookies = header_values(response, "set-cookie");
    ASSERT_EQ(cookies.size(), 1u);
    std::smatch match;
    // regex_match must cover the whole header, so any further cookie attribute would fail the
    // test. The pattern also demands a lower-case version-4 UUID.
    ASSERT_TRUE(std::regex_match(cookies[0], match,
                                 std::regex("admin_session=([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                            "[0-9a-f]{12}); HttpOnly; SameSite=Strict")))
        << cookies[0];
    ids.push_back(match[1]);
    EXPECT_EQ(db_->scalar("SELECT count(*) FROM admin_sessions WHERE id = '" + ids.back() + "'"), "1");
    // Login puts the new session in the cache as well as in the table, so the first guarded
    // request need not query for it.
    EXPECT_TRUE(live_->sessions->cache().get(ids.back()));
  }
  EXPECT_NE(ids[0], ids[1]);
  // Runs after both logins, which shows that the second login leaves the first session valid.
  for (const auto& id : ids) {
    auto home = send(*live_, "GET", "/admin/admin.html", {{"Cookie", "admin_session=" + id}});
    EXPECT_EQ(home.status, 200);
    EXPECT_NE(home.body.find("<h1>Welcome home</h1>"), std::string::npos);
  }
}

TEST_F(AuthRoutesTest, GuardSendsUnknownVisitorsToTheLoginPage) {
  const std::size_t cached_before = live_->sessions->cache().size();
  // A value that is not visible ASCII is no id at all (never a database error and a 500).
  for (const std::string cookie : {"", "admin_session=never-issued", "other=x", "admin_session=\xff"}) {
    SCOPED_TRACE(cookie);
    http_client::Headers headers;
    // The empty string stands for a visitor who sends no Cookie header at all.
    if (!cookie.empty()) headers.push_back({"Cookie", cookie});
    auto response = send(*live_, "GET", "/admin/admin.html", headers);
    EXPECT_EQ(response.status, 303);
    EXPECT_EQ(response.header("location").value_or(""), "/adm-auth.html");
    EXPECT_TRUE(header_values(response, "set-cookie").empty());
  }
  // Failed lookups must leave no trace in the cache, or unknown ids could fill it up.
  EXPECT_EQ(live_->sessions->cache().size(), cached_before);
  EXPECT_FALSE(live_->sessions->cache().get("never-issued"));
}

TEST_F(AuthRoutesTest, GuardFindsAStoredSessionAndCachesIt) {
  // Inserting with plain SQL goes around the repository, so the row exists while the site's cache
  // knows nothing of it.
  db_->exec("INSERT INTO admin_sessions (id) VALUES ('stored-before-start')");
  EXPECT_FALSE(live_->sessions->cache().get("stored-before-start"));
  auto response = send(*live_, "GET", "/admin/admin.html", {{"Cookie", "admin_session=stored-before-start"}});
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(live_->sessions->cache().get("stored-before-start"));
}

TEST_F(AuthRoutesTest, GuardWithTheDatabaseDownPassesOnlyCachedSessions) {
  // Placed straight in the cache, since a site without a database cannot store a session.
  down_->sessions->cache().insert("cached-id", {});
  EXPECT_EQ(send(*down_, "GET", "/admin/admin.html", {{"Cookie", "admin_session=cached-id"}}).status, 200);
  // An unknown id cannot be told from a stored one while the database is down, so the guard
  // answers 500 and does not redirect to the login page.
  auto uncached = send(*down_, "GET", "/admin/admin.html", {{"Cookie", "admin_session=uncached-id"}});
  EXPECT_EQ(uncached.status, 500);
  EXPECT_EQ(uncached.body, "Internal Server Error");
}

TEST_F(AuthRoutesTest, GuardAfterTheDatabaseStoppedPassesOnlyCachedSessions) {
  // The shared database must keep running for the other tests, so this one starts a server that it
  // can stop halfway through.
  auto server = pg_test::PrivateServer::start();
  if (!server) GTEST_SKIP() << "no PostgreSQL server of its own can be started here";
  auto pool = db::Pool::create(io_->get_executor(), db::postgres_config(server->config()), std::nullopt, 2);
  // The pool is passed as a parameter, not captured, so the coroutine holds its own copy. The
  // table is created by hand here, and 'stored-only' is written without the repository so that no
  // cache holds it.
  auto prepared = on_io([](db::PoolPtr pool) -> asio::awaitable<bool> {
    auto conn = co_await pool->get();
    if (!conn) co_return false;
    auto made = co_await conn->execute(std::string_view("CREATE TABLE admin_sessions (id text PRIMARY KEY)"), {});
    auto stored = co_await conn->execute(std::string_view("INSERT INTO admin_sessions (id) VALUES ('stored-only')"), {});
    co_return made.has_value() && stored.has_value();
  }(pool));
  ASSERT_TRUE(prepared);
  extra_sites_.push_back(make_site(pool));
  const Site& site = extra_sites_.back();

  auto login_answer = login(site, "password=open+sesame");
  ASSERT_EQ(login_answer.status, 303);
  const std::string cookie = header_values(login_answer, "set-cookie").at(0);
  // Cuts "admin_session=<id>; HttpOnly; SameSite=Strict" at the first semicolon, leaving the pair
  // a browser would send back.
  const std::string issued = cookie.substr(0, cookie.find(';'));

  server.reset();  // stops the server; the pool's open connection is cut
  EXPECT_EQ(send(site, "GET", "/admin/admin.html", {{"Cookie", issued}}).status, 200);
  // This row was stored, but the guard never looked it up while the server ran, so it is not
  // cached and the lookup now fails.
  EXPECT_EQ(send(site, "GET", "/admin/admin.html", {{"Cookie", "admin_session=stored-only"}}).status, 500);
}

// The password is correct, so the failure comes from storing the session. An id that could not be
// stored must reach neither the browser nor the cache.
TEST_F(AuthRoutesTest, LoginWithTheDatabaseDownAnswers500WithoutCookie) {
  const std::size_t cached_before = down_->sessions->cache().size();
  auto response = login(*down_, "password=open+sesame");
  EXPECT_EQ(response.status, 500);
  EXPECT_TRUE(header_values(response, "set-cookie").empty());
  EXPECT_EQ(down_->sessions->cache().size(), cached_before);
}

TEST_F(AuthRoutesTest, WithoutCacheCapacityEveryCheckAsksTheTable) {
  auto options = repo::admin_session_cache_options(*config_);
  options.capacity = 0;
  // A repository of its own over the live pool, so the zero capacity does not touch the cache that
  // the live site uses.
  repo::AdminSessionRepository sessions(live_pool_, options);
  db_->exec("INSERT INTO admin_sessions (id) VALUES ('uncacheable')");
  // The second round would be answered from the cache if the first had left an entry; the size
  // check after the loop shows that it did not.
  for (int i = 0; i < 2; ++i) {
    auto exists = on_io(sessions.admin_session_exists("uncacheable"));
    ASSERT_TRUE(exists.has_value()) << exists.error().display();
    EXPECT_TRUE(*exists);
  }
  EXPECT_EQ(sessions.cache().size(), 0u);
  // Deleting the row behind the repository's back must show at once, which holds only if the next
  // check queries the table.
  db_->exec("DELETE FROM admin_sessions WHERE id = 'uncacheable'");
  auto gone = on_io(sessions.admin_session_exists("uncacheable"));
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(*gone);
}

TEST_F(AuthRoutesTest, ALapsedCacheEntryIsFoundInTheTableAndCachedAgain) {
  // A hand-driven clock that starts at the epoch. The lambda shares ownership of it, so the test
  // can move time on without sleeping while the cache reads the same value.
  auto now = std::make_shared<repo::AdminSessionCache::Clock::time_point>();
  auto options = repo::admin_session_cache_options(*config_);
  options.now = [now] { return *now; };
  repo::AdminSessionRepository sessions(live_pool_, options);

  auto inserted = on_io(sessions.insert_admin_session("lapsing"));
  ASSERT_TRUE(inserted.has_value()) << inserted.error().display();
  EXPECT_TRUE(sessions.cache().get("lapsing"));

  *now += std::chrono::minutes(config_->admin_area_config.session_timeout_minutes);
  // The clock has moved on by exactly the configured 60 minutes and the entry is already gone, so
  // the limit itself counts as lapsed. The row in the table is untouched, which is why the next
  // check succeeds and fills the cache again.
  EXPECT_FALSE(sessions.cache().get("lapsing"));
  auto exists = on_io(sessions.admin_session_exists("lapsing"));
  ASSERT_TRUE(exists.has_value());
  EXPECT_TRUE(*exists);
  EXPECT_TRUE(sessions.cache().get("lapsing"));
}

// Calls the repositories directly, without HTTP, to check the error text itself. The sync test
// with the database down looks for the same "Database pool error: " text in the log.
TEST_F(AuthRoutesTest, RepositoryErrorsCarryTheirTexts) {
  auto exists = on_io(down_->sessions->admin_session_exists("x"));
  ASSERT_FALSE(exists.has_value());
  EXPECT_TRUE(exists.error().display().starts_with("Database pool error: ")) << exists.error().display();
  auto user = on_io(down_->users->get_user_by_provider_id("x"));
  ASSERT_FALSE(user.has_value());
  EXPECT_TRUE(user.error().display().starts_with("Database pool error: ")) << user.error().display();
}

}  // namespace
}  // namespace zv
