/*
 * Serves a small asset directory through the real router and checks which part answers: the file
 * service under "/static" or the text fallback for other paths. A second test captures the log to
 * see that both kinds of answer pass through the tracing layer.
 */
#include "src/core/servers/server_router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>

#include "lib/log/log.hpp"

namespace zv::servers {
namespace {
namespace fs = std::filesystem;

class ServerRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's files.
    dir_ = fs::temp_directory_path() / ("zv_server_router_" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "assets/css");
    std::ofstream(dir_ / "assets/css/site.css") << "body{color:red}";
    // Lies one level above the served directory, so the ".." cases aim at a file that exists and
    // their 404 means something.
    std::ofstream(dir_ / "app.yml") << "secret: 1";
    auto config = std::make_shared<config::AppConfig>();
    // This path is absolute, and joining an absolute path onto "." in static_root yields the
    // absolute path alone.
    config->asset_config.asset_path = (dir_ / "assets").string();
    state_.config = config;
    handler_ = build_server_router(state_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  http::Response call(http::Method method, std::string target) {
    // Each call has its own context; run() returns when the coroutine is done, so the future is
    // ready by then.
    boost::asio::io_context io;
    http::Request request(method, target);
    auto f = boost::asio::co_spawn(io, handler_(request), boost::asio::use_future);
    io.run();
    return f.get();
  }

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
  // The body tells the two kinds of 404 apart: empty from the file service, text from the
  // fallback.
  const Case cases[] = {
      {http::Method::get, "/static/css/site.css", 200, "body{color:red}"},
      {http::Method::get, "/static/css/missing.css", 404, ""},
      {http::Method::get, "/static/../app.yml", 404, ""},
      {http::Method::get, "/static/%2e%2e/app.yml", 404, ""},
      {http::Method::get, "/nowhere", 404, "Page doesn't exist"},
      {http::Method::post, "/en/index.html", 404, "Page doesn't exist"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target);
    EXPECT_EQ(r.result_int(), c.status) << c.target;
    EXPECT_EQ(r.body(), c.body) << c.target;
  }
  // A known prefix with the wrong method gets 405 and the allowed methods, not the fallback's 404.
  auto post = call(http::Method::post, "/static/css/site.css");
  EXPECT_EQ(post.result_int(), 405u);
  EXPECT_EQ(post[boost::beast::http::field::allow], "GET, HEAD");
}

TEST_F(ServerRouterTest, EveryAnswerRunsInsideTheRequestSpan) {
  log::ScopedCapture capture("trace");
  call(http::Method::get, "/static/css/site.css");
  call(http::Method::get, "/nowhere?api_key=secret");
  auto spans = capture.sink().ended_spans();
  // One span for each of the two requests, the file and the fallback.
  EXPECT_EQ(std::count(spans.begin(), spans.end(), std::string("http.request")), 2) << ::testing::PrintToString(spans);
}

}  // namespace
}  // namespace zv::servers
