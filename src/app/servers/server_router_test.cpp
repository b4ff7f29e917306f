/*
 * Runs the whole router in process, with no socket: the fixture builds a real server state from
 * offline settings and turns it into one handler. The tests pass requests to that handler through
 * call(), which pumps the fixture's io_context on the test thread until the answer is ready. The
 * tables then pin status, headers and body for static files, for the order in which a group's
 * layers answer, and for writes that come from another site. The last test captures the log to
 * count request spans.
 */
#include "src/app/servers/server_router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>

#include "src/app/state/testing.hpp"

#include "lib/log/log.hpp"

namespace zv::servers {
namespace {
namespace fs = std::filesystem;

// Members are destroyed in reverse order, so the handler and the state, whose pool was built on
// the executor of io_, go before the thread pool and io_ itself.
class ServerRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process reuse the path, which is why TearDown removes the whole tree.
    dir_ = fs::temp_directory_path() / ("zv_server_router_" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "assets/css");
    std::ofstream(dir_ / "assets/css/site.css") << "body{color:red}";
    // Lies beside the asset directory, not in it, so the traversal cases aim at a file that really
    // exists. Their 404 then means the path was refused, not that the target was absent.
    std::ofstream(dir_ / "app.yml") << "secret: 1";
    // Routes that would reach the database are not called.
    auto config = testing::offline_state_config(dir_);
    config->asset_config.asset_path = (dir_ / "assets").string();
    config->available_languages_config = {"en", "es"};
    config->client_ip_header_config = "x-forwarded-for";
    config->clerk_config.token_cookie = "__session";
    config->admin_area_config.cookie_name = "admin_session";
    config->admin_area_config.session_timeout_minutes = 5;
    // With the limit at 1, the sign-in sync case below declares 1048577 bytes, one more than 1024
    // * 1024, and expects 413.
    config->server_config.request_size_limit = 1;
    // Only the sending half goes into the state. The receiver is a local that nothing reads, and
    // it ends with SetUp.
    auto [sender, receiver] = WriteBackQueue::create(4);
    auto state = build_server_state(config, io_.get_executor(), std::move(sender));
    // A fatal failure here leaves SetUp before the empty result is dereferenced, and the framework
    // then skips the test body.
    ASSERT_TRUE(state.has_value());
    state_ = std::move(*state);
    handler_ = build_server_router(state_, blocking_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Turns the asynchronous handler into a blocking call. The request is a local that outlives the
  // coroutine, because run() returns only when no work is left.
  http::Response call(http::Method method, std::string target,
                      std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
    http::Request request(method, target, std::move(body));
    for (const auto& [k, v] : headers) request.set_header(k, v);
    auto f = boost::asio::co_spawn(io_, handler_(request), boost::asio::use_future);
    // Once run() has used up its work the context counts as stopped. Without the restart, the
    // second call of a test would return from run() at once and then wait for ever on the future.
    io_.restart();
    io_.run();
    // Rethrows whatever the handler threw, so an escaped exception fails the test instead of
    // passing unseen.
    return f.get();
  }

  boost::asio::io_context io_;
  boost::asio::thread_pool blocking_{1};
  fs::path dir_;
  ServerState state_;
  http::Handler handler_;
};

TEST_F(ServerRouterTest, StaticFilesFallbackAndRefusals) {
  struct Case {
    http::Method method;
    std::string target;
    unsigned status;
    std::string body;
  };
  // "%2e%2e" is the encoded form of "..", so both traversal cases name the same file outside the
  // assets. The static misses have an empty body while "/nowhere" has a text, which tells the two
  // kinds of 404 apart. The post to an existing page gives 405, not 404.
  const Case cases[] = {
      {http::Method::get, "/static/css/site.css", 200, "body{color:red}"},
      {http::Method::get, "/static/css/missing.css", 404, ""},
      {http::Method::get, "/static/../app.yml", 404, ""},
      {http::Method::get, "/static/%2e%2e/app.yml", 404, ""},
      {http::Method::get, "/nowhere", 404, "Page doesn't exist"},
      {http::Method::post, "/en/index.html", 405, ""},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target);
    EXPECT_EQ(r.result_int(), c.status) << c.target;
    EXPECT_EQ(r.body(), c.body) << c.target;
  }
  auto post = call(http::Method::post, "/static/css/site.css");
  EXPECT_EQ(post.result_int(), 405u);
  EXPECT_EQ(post[boost::beast::http::field::allow], "GET, HEAD");
}

TEST_F(ServerRouterTest, StaticFilesRevalidateAndAConditionalGetGets304) {
  auto first = call(http::Method::get, "/static/css/site.css", {{"accept-encoding", "gzip, deflate, br"}});
  EXPECT_EQ(first.result_int(), 200u);
  // This server does not compress.
  EXPECT_EQ(first.body(), "body{color:red}");
  EXPECT_EQ(first[http::Field::cache_control], "no-cache");
  const std::string etag(first[http::Field::etag]), modified(first[http::Field::last_modified]);
  // The validators are sent one at a time, so either must be enough for a 304 by itself.
  for (const auto& header : {std::pair<std::string, std::string>{"if-none-match", etag}, {"if-modified-since", modified}}) {
    auto again = call(http::Method::get, "/static/css/site.css", {header});
    EXPECT_EQ(again.result_int(), 304u) << header.first;
    EXPECT_EQ(again.body(), "") << header.first;
    // The 304 repeats the entity tag, so a client can go on revalidating with it.
    EXPECT_EQ(again[http::Field::etag], etag) << header.first;
  }
}

TEST_F(ServerRouterTest, GroupsAnswerThroughTheirOwnLayers) {
  struct Case {
    http::Method method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string location;
  };
  // An empty location means that the header is not checked. The request in the 413 case carries no
  // real body: the declared length alone must be enough to refuse it. The two "/en/logged_in.html"
  // cases without a token differ only in the htmx header, which turns the redirect into a 401.
  const Case cases[] = {
      // The admin page passes only the session check: no language handling, no sign-in.
      {http::Method::get, "/admin/admin.html", {}, 303, "/adm-auth.html"},
      {http::Method::get, "/adm-auth.html", {}, 200, ""},
      {http::Method::put, "/adm-auth.html", {}, 405, ""},
      // Sign-in sync: a declared body over the limit is refused before any layer runs.
      {http::Method::put, "/en/logged_in.html", {{"content-length", "1048577"}}, 413, ""},
      // Without a language segment the redirect layer answers first.
      {http::Method::put, "/xx/logged_in.html", {{"accept-language", "es"}}, 303, "/es"},
      // A known language without a token: require_user sends the visitor to sign in.
      {http::Method::put, "/en/logged_in.html", {}, 303, "/en/auth.html"},
      {http::Method::put, "/en/logged_in.html", {{"hx-request", "true"}}, 401, ""},
      // Pages and the sign-in routes pass the request-context layers; none needs a sign-in.
      {http::Method::get, "/en/index.html", {}, 200, ""},
      {http::Method::get, "/xx/index.html", {{"accept-language", "es"}}, 303, "/es"},
      {http::Method::get, "/es/auth-clerk.html", {}, 200, ""},
      {http::Method::get, "/es/auth-status.html", {}, 200, ""},
      {http::Method::post, "/en/search-hobby.html", {}, 400, ""},
      {http::Method::post, "/en/search-geo.html", {{"content-type", "application/x-www-form-urlencoded"}}, 400, ""},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.headers);
    EXPECT_EQ(r.result_int(), c.status) << c.target;
    if (!c.location.empty()) EXPECT_EQ(r[boost::beast::http::field::location], c.location) << c.target;
  }
}

// Wizard posts, admin forms and the sign-in sync: another site's page cannot write through any.
TEST_F(ServerRouterTest, WritesFromAnotherSiteAreRefusedInEveryGroup) {
  // One or more routes from each group that takes writes, plus a path that no route serves, so the
  // refusal has to come before the fallback's 404.
  const std::vector<std::pair<http::Method, std::string>> writes = {
      {http::Method::post, "/en/add-offer.html?step=step1"}, {http::Method::post, "/en/search-hobby.html"},
      {http::Method::post, "/adm-auth.html"},                {http::Method::put, "/en/logged_in.html"},
      {http::Method::post, "/nowhere"}};
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The foreign requests differ in what gives them away: another host, the same host on port 3000
  // instead of 8080, and the browser's own cross-site mark with no origin at all.
  for (const auto& [method, target] : writes) {
    // As htmx sends them, so that the wizard's own refusal of other posts does not answer first.
    for (const Headers& foreign : {Headers{{"hx-request", "true"}, {"host", "127.0.0.1:8080"}, {"origin", "https://evil.example"}},
                                   Headers{{"hx-request", "true"}, {"host", "127.0.0.1:8080"}, {"origin", "http://127.0.0.1:3000"}},
                                   Headers{{"hx-request", "true"}, {"sec-fetch-site", "cross-site"}}}) {
      // The last header holds the foreign origin or the cross-site mark, so printing it tells
      // which of the three variants failed.
      EXPECT_EQ(call(method, target, foreign).result_int(), 403u) << target << " " << foreign.back().second;
    }
    // The same host is answered as a request without the browser's headers is.
    const auto own =
        call(method, target, {{"hx-request", "true"}, {"host", "127.0.0.1:8080"}, {"origin", "http://127.0.0.1:8080"}});
    // These targets answer in different ways without a database or a session, so the own-origin
    // answer is compared with this one instead of a fixed status.
    const auto plain = call(method, target, {{"hx-request", "true"}, {"host", "127.0.0.1:8080"}});
    // Needed beside the comparison below, which would also hold if both requests were refused.
    EXPECT_NE(plain.result_int(), 403u) << target;
    EXPECT_EQ(own.result_int(), plain.result_int()) << target;
    EXPECT_EQ(own.body(), plain.body()) << target;
  }
  // Reading stays open to links from other sites; only writes are refused.
  EXPECT_EQ(call(http::Method::get, "/en/index.html", {{"sec-fetch-site", "cross-site"}}).result_int(), 200u);
}

TEST_F(ServerRouterTest, EveryAnswerRunsInsideTheRequestSpan) {
  // Must exist before the calls, since it records only while it is alive.
  log::ScopedCapture capture("trace");
  call(http::Method::get, "/static/css/site.css");
  call(http::Method::get, "/nowhere?api_key=secret");
  auto spans = capture.sink().ended_spans();
  // Two calls, two ended spans: the static file and the fallback's 404 both run inside one, and
  // both have closed by the time call() returns.
  EXPECT_EQ(std::count(spans.begin(), spans.end(), std::string("http.request")), 2) << ::testing::PrintToString(spans);
}

}  // namespace
}  // namespace zv::servers
