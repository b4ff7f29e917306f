/*
 * Tests static file serving against a real directory tree that is built for each test and removed
 * afterwards. Some tests go through a router and the serve_dir handler to check status, headers
 * and body. Others keep one StaticFiles or one handler across several requests, which is what
 * brings the in-memory cache into play. Files are rewritten or renamed between requests to show
 * that a cached body is dropped once the file on disk changes.
 */
#include "lib/http/static_files.hpp"

#include "lib/http/compression.hpp"
#include "lib/http/testing.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace zv::http {
namespace {

namespace fs = std::filesystem;

// The leading :: is needed because inside zv::http a plain testing names the library's own test
// helpers.
class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run in parallel processes out of each other's
    // directories.
    base_ = fs::temp_directory_path() / ("zv-static-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(base_ / "static" / "css");
    fs::create_directories(base_ / "static" / "docs");
    // Lies beside the served root, so a path that climbed out would find a real file and answer
    // 200 instead of 404.
    write(base_ / "app.yml", "secret: hunter2");
    write(base_ / "static" / "css" / "site.css", "body{}");
    write(base_ / "static" / "docs" / "index.html", "<p>docs</p>");
    write(base_ / "static" / "logo.PNG", "png");
    // A file whose name is literally "%2e%2e". Its target is "%252e%252e": one decoding gives this
    // name, a second would give ".." and be refused.
    write(base_ / "static" / "%2e%2e", "literal name");
  }
  void TearDown() override { fs::remove_all(base_); }
  static void write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

  // Builds a new router and handler for each call, so each request starts with an empty cache.
  // Tests of caching must hold on to one StaticFiles or handler instead.
  Response get(std::string_view target, Method method = Method::get,
               const std::vector<std::pair<std::string_view, std::string>>& headers = {}) {
    Router r;
    r.nest("/static", serve_dir(base_ / "static", {.immutable_paths = {"/css/site.css"}}));
    Request request(method, target);
    for (const auto& [name, value] : headers) request.set_header(name, value);
    return testing::call(r.into_handler(), request);
  }
  // Skips the router: the path is taken as already relative to the root, without "/static".
  std::optional<Response> lookup(const StaticFiles& files, std::string_view path) {
    return files.lookup(Request(Method::get, path), path);
  }

  fs::path base_;
};

TEST_F(StaticFilesTest, ServesFilesAndDirectoryIndexesWithTheirTypes) {
  struct Case {
    const char* target;
    const char* body;
    const char* type;
  } cases[] = {
      {"/static/css/site.css", "body{}", "text/css"},
      {"/static/css//./site.css?v=3", "body{}", "text/css"},
      {"/static/docs", "<p>docs</p>", "text/html"},
      {"/static/docs/", "<p>docs</p>", "text/html"},
      {"/static/logo.PNG", "png", "image/png"},
      {"/static/%252e%252e", "literal name", "application/octet-stream"},  // decoded once only
  };
  for (const auto& c : cases) {
    auto res = get(c.target);
    EXPECT_EQ(res.result(), Status::ok) << c.target;
    EXPECT_EQ(res.body(), c.body) << c.target;
    EXPECT_EQ(res[Field::content_type], c.type) << c.target;
  }
  // The body stays filled for HEAD so that its length is known.
  EXPECT_EQ(get("/static/css/site.css", Method::head).body(), "body{}");
}

TEST_F(StaticFilesTest, NeverLeavesTheRootAndAnswers404WithAnEmptyBody) {
  // Covers plain, encoded and mixed-case "..", encoded slashes and backslashes, and a NUL byte.
  // "%2Fetc/passwd" decodes to a leading slash that is skipped as an empty segment, so it means
  // etc/passwd below the root, which does not exist. "/static" itself finds nothing because the
  // fixture writes no index.html there.
  for (const char* target : {"/static/../app.yml", "/static/%2e%2e/app.yml", "/static/css/..%2f..%2fapp.yml",
                             "/static/css/%2E%2E/%2E%2E/app.yml", "/static/..%5capp.yml", "/static/css%5c..%5c..%5capp.yml",
                             "/static/css/site.css%00.png", "/static/%2Fetc/passwd", "/static/missing.css",
                             "/static"}) {
    auto res = get(target);
    EXPECT_EQ(res.result(), Status::not_found) << target;
    EXPECT_EQ(res.body(), "") << target;
  }
}

TEST_F(StaticFilesTest, BrokenEscapesAnswer400) {
  // Digits that are not hex, a lone first byte of a two-byte UTF-8 sequence, and a percent sign
  // with nothing after it.
  for (const char* target : {"/static/%zz", "/static/css/%C3", "/static/%"}) {
    auto res = get(target);
    EXPECT_EQ(res.result(), Status::bad_request) << target;
    EXPECT_EQ(res.body(), "Invalid URL") << target;
  }
}

TEST_F(StaticFilesTest, OnlyGetAndHeadAreServed) {
  auto res = get("/static/css/site.css", Method::post);
  EXPECT_EQ(res.result(), Status::method_not_allowed);
  EXPECT_EQ(res[Field::allow], "GET, HEAD");
}

TEST_F(StaticFilesTest, AFileChangedOnDiskIsServedFresh) {
  // One object for the whole test, so each later lookup meets the entry cached by the one before.
  StaticFiles files(base_ / "static");
  auto css = base_ / "static" / "css" / "site.css";
  EXPECT_EQ(lookup(files, "/css/site.css")->body(), "body{}");
  // The size goes from 6 to 15 bytes, so the key differs even if both writes get the same
  // timestamp.
  write(css, "body{color:red}");
  EXPECT_EQ(lookup(files, "/css/site.css")->body(), "body{color:red}");
  // Same size, written elsewhere and renamed over it, as build tools do.
  write(base_ / "static" / "css" / "next.tmp", "body{color:tan}");
  // Both versions are 15 bytes long, but the renamed file brings its own inode, which changes the
  // key whatever the clock resolution.
  fs::rename(base_ / "static" / "css" / "next.tmp", css);
  EXPECT_EQ(lookup(files, "/css/site.css")->body(), "body{color:tan}");
  fs::remove(css);
  // The entry is still cached, but stat fails before the cache is asked.
  EXPECT_FALSE(lookup(files, "/css/site.css").has_value());
}

TEST_F(StaticFilesTest, LookupAnswersNothingForMissingFiles) {
  StaticFiles files(base_ / "static");
  EXPECT_TRUE(lookup(files, "/css/site.css").has_value());
  EXPECT_FALSE(lookup(files, "/css/nope.css").has_value());
  EXPECT_FALSE(lookup(files, "/../app.yml").has_value());
}

TEST_F(StaticFilesTest, EveryFileHasValidatorsAndAConditionalGetGets304) {
  struct Case {
    const char* target;
    std::string_view cache_control;
  } cases[] = {
      {"/static/css/site.css", kImmutableCacheControl},
      {"/static/docs/", kRevalidateCacheControl},
      {"/static/logo.PNG", kRevalidateCacheControl},
  };
  for (const auto& c : cases) {
    auto first = get(c.target);
    ASSERT_EQ(first.result(), Status::ok) << c.target;
    const std::string etag(first[Field::etag]), modified(first[Field::last_modified]);
    EXPECT_FALSE(etag.empty()) << c.target;
    EXPECT_TRUE(modified.ends_with(" GMT")) << c.target;
    EXPECT_EQ(first[Field::cache_control], c.cache_control) << c.target;
    // Each validator is sent alone, so each must lead to 304 by itself. The repeat request meets a
    // new cache, so the ETag has to come out the same when the file is read again.
    for (const auto& header : {std::pair<std::string_view, std::string>{"if-none-match", etag},
                               {"if-modified-since", modified}}) {
      auto again = get(c.target, Method::get, {header});
      EXPECT_EQ(again.result(), Status::not_modified) << c.target << " " << header.first;
      EXPECT_EQ(again.body(), "") << c.target;
      EXPECT_EQ(again[Field::etag], etag) << c.target;
      EXPECT_EQ(again[Field::cache_control], c.cache_control) << c.target;
    }
    // An ETag that names another version must get the full file.
    EXPECT_EQ(get(c.target, Method::get, {{"if-none-match", "\"older\""}}).result(), Status::ok) << c.target;
  }
}

TEST_F(StaticFilesTest, AChangedFileHasANewValidatorAndFreshCompressedBytes) {
  // The handler is kept for all fetches, so compressed bytes held for the first version could show
  // up again if the change went unnoticed.
  auto handler = wrap(serve_dir(base_ / "static"), compression_layer());
  auto fetch = [&](std::string_view if_none_match) {
    Request request(Method::get, "/app.js");
    request.set_header("accept-encoding", "gzip, deflate, br");
    if (!if_none_match.empty()) request.set_header("if-none-match", if_none_match);
    return testing::call(handler, request);
  };
  // Equal lengths, so size cannot tell the versions apart; repeated letters compress well below
  // 4000 bytes.
  const std::string first(4000, 'a'), second(4000, 'b');
  write(base_ / "static" / "app.js", first);
  auto before = fetch("");
  ASSERT_EQ(before[Field::content_encoding], "br");
  const std::string etag(before[Field::etag]);
  EXPECT_EQ(fetch(etag).result(), Status::not_modified);
  write(base_ / "static" / "next.tmp", second);
  fs::rename(base_ / "static" / "next.tmp", base_ / "static" / "app.js");
  // Sends the old ETag: 200 here means that the validator no longer matches.
  auto after = fetch(etag);
  EXPECT_EQ(after.result(), Status::ok);
  EXPECT_NE(after[Field::etag], etag);
  EXPECT_EQ(after[Field::content_encoding], "br");
  EXPECT_LT(after.body().size(), second.size());
  // Both bodies are brotli, so equal bytes would mean the old compressed form was served for the
  // new file.
  EXPECT_NE(after.body(), before.body());
}

}  // namespace
}  // namespace zv::http
