/*
 * Runs the complete App server handler in process, without a listening socket, and checks what a
 * client would get for files, pages, functions and unknown paths. Each test describes a site root,
 * builds the handler from it through `AppCall`, then sends requests one at a time on that object's
 * own io_context. The application state is left empty, so the requests used here have to be
 * answerable without any service. Expected pages come from rendering them directly and comparing
 * the bodies.
 */
#include "src/app/servers/app_router.hpp"
#include "src/server_functions/frame.hpp"
#include "lib/http/static_files.hpp"
#include "lib/http/testing.hpp"
#include "src/front/app.hpp"

#include <brotli/decode.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>

namespace zv::servers {
namespace {
namespace fs = std::filesystem;

// The App server's handler over a site root, called as a client would.
struct AppCall {
  explicit AppCall(const SiteSettings& site)
      : handler(build_app_router({{}, site}, *db::create_pool(io.get_executor(), database, false))) {}
  http::Response operator()(http::Method method, std::string target, std::string accept,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request request(method, target);
    if (!accept.empty()) request.set_header("accept-encoding", accept);
    for (const auto& [name, value] : headers) request.set_header(name, value);
    auto f = boost::asio::co_spawn(io, handler(request), boost::asio::use_future);
    // `run()` leaves the context stopped once its work is done, so without `restart()` the second
    // call on the same `AppCall` would return at once and `f.get()` would wait forever.
    io.restart();
    io.run();
    return f.get();
  }
  // Members are initialised in this order whatever the constructor says: `handler` is built from
  // `io` and `database`, so it has to stay last. It is also destroyed first, while the io_context
  // its pool uses still exists.
  boost::asio::io_context io;
  config::DatabaseConfig database{"postgres", "127.0.0.1", 1, "postgres", std::nullopt};
  http::Handler handler;
};

TEST(AppRouter, SiteFilesCompressedAndMissingPaths) {
  // The process id keeps test processes running at the same time out of each other's directories.
  auto dir = fs::temp_directory_path() / ("zv_app_router_" + std::to_string(::getpid()));
  fs::create_directories(dir / "pkg");
  // 4096 equal bytes shrink under any coding, which lets the size comparison below prove that
  // compression took place.
  const std::string script(4096, 'x');
  std::ofstream(dir / "pkg/hobby.js") << script;
  SiteSettings site;
  site.site_root = dir.string();
  AppCall call(site);
  auto& io = call.io;
  auto& handler = call.handler;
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
  // The encoded form of ".." must not lead the file lookup out of the site root.
  EXPECT_EQ(call(http::Method::get, "/%2e%2e/etc/passwd", "").result_int(), 404u);
  // "/health" is registered for GET alone and has no entry for other methods, so the router itself
  // answers 405 here instead of passing the request to the fallback.
  EXPECT_EQ(call(http::Method::post, "/health", "").result_int(), 405u);
  // Server functions refuse a call that another site's page made; the same host passes.
  auto from = [&](std::string origin) {
    // The empty query matters: `search_hobbies` answers it with an empty list before it looks for
    // its services, and this handler has none. A longer query would fail for a reason unrelated to
    // the origin check.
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
    // The title is the same as for the missing file above; the absent "min-h-screen" is what tells
    // this page from the one inside the app shell.
    EXPECT_NE(page.body().find("<title>Page Not Found — Zelvora</title>"), std::string::npos) << target;
    EXPECT_EQ(page.body().find("min-h-screen"), std::string::npos) << target;
  }
  fs::remove_all(dir);
}

// Decodes in one step into a 1 MiB buffer. `size` goes in as the capacity and comes back as the
// decoded length; a longer result or a damaged stream gives the marker text, which then fails the
// comparison with the page.
std::string brotli_decoded(const std::string& data) {
  std::string out(1 << 20, '\0');
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
    return "<not brotli>";
  out.resize(size);
  return out;
}

TEST(AppRouter, KeptPagesGoOutInTheCodingAskedAndDecodeToTheFreshPage) {
  SiteSettings site;
  // With no such directory nothing can come from a file, so the answers below are pages.
  site.site_root = "/nonexistent-site-root";
  AppCall call(site);
  const auto assets = front::build_shell_assets(site);
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const Case cases[] = {{"/es/", {}}, {"/uk/language.html?x=1", {{"cookie", "lang=ru"}}},
                        {"/pt/auth-clerk.html", {}}, {"/de/", {{"accept-language", "ru"}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    http::Request request(http::Method::get, c.target);
    for (const auto& [name, value] : c.headers) request.set_header(name, value);
    // The temporary empty state lives until the end of this full expression, and `run` finishes
    // the render within it. This body is the reference for both the compressed and the plain
    // answer.
    const auto fresh = http::testing::run(front::render_page(request, {}, assets));
    const auto first = call(http::Method::get, c.target, "gzip, deflate, br", c.headers);
    const auto again = call(http::Method::get, c.target, "gzip, deflate, br", c.headers);
    EXPECT_EQ(first.result(), fresh.result());
    EXPECT_EQ(first[boost::beast::http::field::content_encoding], "br");
    EXPECT_EQ(first[boost::beast::http::field::vary], "accept-encoding");
    EXPECT_EQ(brotli_decoded(first.body()), fresh.body());
    // Equal compressed bytes show that a repeated request gets the same answer as the first one.
    EXPECT_EQ(again.body(), first.body());
    const auto plain = call(http::Method::get, c.target, "", c.headers);
    EXPECT_EQ(plain.body(), fresh.body());
    EXPECT_EQ(plain.count(boost::beast::http::field::content_encoding), 0u);
  }
}

TEST(AppRouter, TheHashedBundleIsImmutableAndEveryOtherFileRevalidates) {
  auto dir = fs::temp_directory_path() / ("zv_app_router_hashed_" + std::to_string(::getpid()));
  fs::create_directories(dir / "pkg" / "messages");
  const std::string script(4096, 'x');
  // The three scripts have the same content, so only the path can explain a different
  // Cache-Control value.
  std::ofstream(dir / "pkg/hobby.js") << script;
  std::ofstream(dir / "pkg/hobby.abc123.js") << script;
  std::ofstream(dir / "pkg/messages/en.js") << script;
  // The hash in this file turns "hobby.js" into "hobby.abc123.js", the one name the router marks
  // as immutable.
  std::ofstream(dir / "hash.txt") << "js: abc123\n";
  SiteSettings site;
  site.site_root = dir.string();
  site.hash_files = true;
  site.hash_file_name = (dir / "hash.txt").string();
  AppCall call(site);
  const struct {
    const char* path;
    std::string_view cache_control;
  } cases[] = {
      {"/pkg/hobby.abc123.js", http::kImmutableCacheControl},
      {"/pkg/hobby.js", http::kRevalidateCacheControl},
      {"/pkg/messages/en.js", http::kRevalidateCacheControl},
  };
  for (const auto& c : cases) {
    auto first = call(http::Method::get, c.path, "gzip, deflate, br");
    EXPECT_EQ(first.result_int(), 200u) << c.path;
    EXPECT_EQ(first[http::Field::content_encoding], "br") << c.path;
    EXPECT_EQ(first[http::Field::cache_control], c.cache_control) << c.path;
    // Sends the validator of the first answer back; the unchanged file must then cost only
    // headers, for the immutable bundle as well as for the others.
    auto again = call(http::Method::get, c.path, "gzip, deflate, br", {{"if-none-match", std::string(first[http::Field::etag])}});
    EXPECT_EQ(again.result_int(), 304u) << c.path;
    EXPECT_EQ(again.body(), "") << c.path;
  }
  // The pages are not files: no validators, nothing a browser keeps.
  auto page = call(http::Method::get, "/en/", "gzip, deflate, br");
  EXPECT_EQ(page.find(http::Field::etag), page.end());
  EXPECT_EQ(page.find(http::Field::cache_control), page.end());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zv::servers
