#include "src/app/servers/app_router.hpp"
#include "src/server_functions/frame.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>

namespace zv::servers {
namespace {
namespace fs = std::filesystem;

TEST(AppRouter, SiteFilesCompressedAndMissingPaths) {
  auto dir = fs::temp_directory_path() / ("zv_app_router_" + std::to_string(::getpid()));
  fs::create_directories(dir / "pkg");
  const std::string script(4096, 'x');
  std::ofstream(dir / "pkg/hobby.js") << script;
  SiteSettings site;
  site.site_root = dir.string();
  boost::asio::io_context io;
  config::DatabaseConfig database{"postgres", "127.0.0.1", 1, "postgres", std::nullopt};
  auto handler = build_app_router({{}, site}, *db::create_pool(io.get_executor(), database, false));

  auto call = [&](http::Method method, std::string target, std::string accept) {
    http::Request request(method, target);
    if (!accept.empty()) request.set_header("accept-encoding", accept);
    auto f = boost::asio::co_spawn(io, handler(request), boost::asio::use_future);
    io.restart();
    io.run();
    return f.get();
  };
  auto plain = call(http::Method::get, "/pkg/hobby.js", "");
  EXPECT_EQ(plain.result_int(), 200u);
  EXPECT_EQ(plain.body(), script);
  auto gz = call(http::Method::get, "/pkg/hobby.js", "gzip");
  EXPECT_EQ(gz[boost::beast::http::field::content_encoding], "gzip");
  EXPECT_LT(gz.body().size(), script.size());
  // Not a file: the not-found page in the app shell, as 404.
  auto missing = call(http::Method::get, "/pkg/missing.js", "");
  EXPECT_EQ(missing.result_int(), 404u);
  EXPECT_NE(missing.body().find("<title>Page Not Found — Zelvora</title>"), std::string::npos);
  EXPECT_NE(missing.body().find("min-h-screen"), std::string::npos);
  auto home = call(http::Method::get, "/es/", "");
  EXPECT_EQ(home.result_int(), 200u);
  EXPECT_NE(home.body().find(R"(<html lang="es" dir="ltr">)"), std::string::npos);
  EXPECT_EQ(call(http::Method::get, "/de/post.html", "").result_int(), 404u);
  EXPECT_EQ(call(http::Method::get, "/%2e%2e/etc/passwd", "").result_int(), 404u);
  EXPECT_EQ(call(http::Method::post, "/health", "").result_int(), 405u);
  // Server functions refuse a call that another site's page made; the same host passes.
  auto from = [&](std::string origin) {
    http::Request request(http::Method::post, std::string(server_functions::kSearchHobbiesPath), "lang=en&query=");
    request.set_header("host", "127.0.0.1:3000");
    request.set_header("origin", origin);
    auto f = boost::asio::co_spawn(io, handler(request), boost::asio::use_future);
    io.restart();
    io.run();
    return f.get();
  };
  EXPECT_EQ(from("https://evil.example").result_int(), 403u);
  auto own = from("http://127.0.0.1:3000");
  EXPECT_EQ(own.result_int(), 200u);
  EXPECT_EQ(own.body(), "[]");
  // A site file answers whatever the method.
  auto posted = call(http::Method::post, "/pkg/hobby.js", "");
  EXPECT_EQ(posted.result_int(), 200u);
  EXPECT_EQ(posted.body(), script);
  // A language segment that does not decode is still an unsupported language: the not-found
  // page without the frame, not 400.
  for (std::string target : {"/%zz/", "/%FF/post.html", "/%/language.html", "/%E/auth-clerk.html"}) {
    auto page = call(http::Method::get, target, "");
    EXPECT_EQ(page.result_int(), 404u) << target;
    EXPECT_NE(page.body().find("<title>Page Not Found — Zelvora</title>"), std::string::npos) << target;
    EXPECT_EQ(page.body().find("min-h-screen"), std::string::npos) << target;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zv::servers
