/*
 * Sends requests through the whole stack of context layers and checks what comes out at both ends.
 * The fixture wraps one handler that copies each extension it finds into a record, so a test can
 * compare the response with what the handler saw; a request answered by the redirect leaves the
 * record untouched. Two tests do without the fixture, because the full stack can't show their
 * cases: a view context layer with no translator before it, and lookups racing on several threads.
 */
#include "src/core/request_context/layers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/testing.hpp"
#include "lib/ip2location/test_db.hpp"
#include "src/core/page_url/location.hpp"

namespace zv::request_context {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace db = ip2location::test_db;

// The view context keeps this order in its links, so "uk" is the last entry and links().back()
// picks it.
const std::vector<std::string> kLanguages = {"en", "es", "pt", "ru", "uk"};

// What the handler behind the layers saw.
struct Seen {
  // Stays false when a layer answers by itself, which is how the redirect test knows the handler
  // was not reached.
  bool ran = false;
  std::string translator;
  // Empty means no extension was attached, which differs from an attached location without a
  // place. The value is copied, because the request holding the extension is a local of get() and
  // is gone when the test looks.
  std::optional<ClientLocation> location;
  std::optional<ViewContext> view;
  std::optional<bool> htmx;
};

// Each test gets its own database directory, router and record, so nothing carries over between
// tests.
class LayersTest : public testing::Test {
 protected:
  // The checks here are EXPECT and not ASSERT, because a failing ASSERT returns from the function
  // and gtest does not allow that in a constructor.
  LayersTest() {
    // mkdtemp overwrites the X characters in place, so the pattern has to be a writable string of
    // our own.
    std::string pattern = (fs::temp_directory_path() / "request-context-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    EXPECT_TRUE(db::write(dir_ / "db.bin", db::build(db::sample_rows())));
    auto locator = IpLocator::open(dir_ / "db.bin");
    EXPECT_TRUE(locator.has_value());

    TranslatorMap translators;
    for (const auto& code : kLanguages) translators.emplace(code, *localization::FluentTranslator::create(code));

    // Captures the fixture itself and writes to seen_, so the handler may only be called while the
    // fixture lives. A missing extension gives a null pointer and leaves its field at the default.
    http::Handler handler = [this](http::Request& request) -> asio::awaitable<http::Response> {
      seen_.ran = true;
      if (auto* t = request.extensions().get<localization::FluentTranslatorPtr>()) seen_.translator = (*t)->code();
      if (auto* l = request.extensions().get<ClientLocationPtr>()) seen_.location = **l;
      if (auto* v = request.extensions().get<ViewContextPtr>()) seen_.view = **v;
      if (auto* h = request.extensions().get<HtmxRequestInfo>()) seen_.htmx = h->is_htmx;
      co_return http::text_response(http::Status::ok, "handler");
    };
    http::Router router;
    // The patterns cover the bare root, a language with and without the final slash, and a page.
    // The htmx layer wraps each route's handler, so it runs after the router's own layers and
    // never for a redirected request.
    for (const char* pattern : {"/", "/{lang}", "/{lang}/", "/{lang}/{page}"})
      router.get(pattern, http::with_layers(handler, {htmx_request_info()}));
    // The order is part of what is tested: the redirect decides by the translator, and the view
    // context reads both the translator and the client location, so each must come after the
    // layers it reads from.
    router.layers({provide_translator(std::move(translators)),
                   resolve_client_location("x-forwarded-for", std::move(*locator)),
                   redirect_to_language(kLanguages),
                   provide_view_context(kLanguages, "pk_test_local")});
    handler_ = std::move(router).into_handler();
  }
  ~LayersTest() override { fs::remove_all(dir_); }

  // Clears the record first, so a loop over cases can't pass on values left by the case before.
  http::Response get(std::string_view target,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    seen_ = {};
    http::Request request(http::Method::get, target);
    for (const auto& [name, value] : headers) request.set_header(name, value);
    return http::testing::call(handler_, request);
  }

  // Renders each link as "code url", for example "uk /uk/index.html". The view must be present, so
  // callers assert seen_.view first.
  std::vector<std::string> links() const {
    std::vector<std::string> out;
    for (const auto& [code, url] : seen_.view->language_links)
      out.push_back(code + " " + page_url::page_url_to_string(url));
    return out;
  }

  fs::path dir_;
  http::Handler handler_;
  Seen seen_;
};

// The first path segment must equal a loaded code exactly, so "/EN" and "/eng" are redirected, and
// the rest of the path is dropped: "/EN/index.html" leads to "/es". The header is matched in
// listed order, not by weight: "pt;q=0.1, uk" gives "/pt". "ES" matches without regard to case,
// while the space in "es ;q=0.8" prevents a match and leaves the default "/en".
TEST_F(LayersTest, RequestsWithoutALoadedLanguageAreRedirected) {
  struct Case {
    const char* target;
    // Empty means the header is not sent at all.
    std::optional<const char*> accept_language;
    const char* location;
  };
  for (const Case& c : std::vector<Case>{{"/EN/index.html", "fr-CA, es;q=0.9", "/es"},
                                         {"/de/index.html", std::nullopt, "/en"},
                                         {"/eng/index.html", "ES", "/es"},
                                         {"/", "en-US", "/en"},
                                         {"/xx", "es ;q=0.8", "/en"},
                                         {"/index.html", "pt;q=0.1, uk", "/pt"}}) {
    SCOPED_TRACE(c.target);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.accept_language) headers.emplace_back("Accept-Language", *c.accept_language);
    const http::Response response = get(c.target, headers);
    EXPECT_EQ(response.result(), http::Status::see_other);
    EXPECT_EQ(response[http::Field::location], c.location);
    EXPECT_EQ(response.body(), "");
    EXPECT_FALSE(seen_.ran);
  }
}

TEST_F(LayersTest, LocatedVisitorGetsPlaceLinksAndTheTranslator) {
  const http::Response response = get("/es/add-offer.html?location=abc&step=2",
                                      {{"X-Forwarded-For", "8.8.8.8"}, {"HX-Request", "false"}});
  EXPECT_EQ(response.result(), http::Status::ok);
  ASSERT_TRUE(seen_.ran);
  EXPECT_EQ(seen_.translator, "es");
  ASSERT_TRUE(seen_.location && seen_.location->located());
  EXPECT_EQ(seen_.location->place->country_code, "US");
  // The request carried "HX-Request: false" and still counts as htmx.
  EXPECT_EQ(seen_.htmx, true);
  ASSERT_TRUE(seen_.view);
  EXPECT_EQ(seen_.view->auth_status_url, "/es/auth-status.html");
  EXPECT_EQ(seen_.view->publishable_key, "pk_test_local");
  // The expected value is computed from the place the handler saw, so the test does not depend on
  // how a location is encoded. The request's own "location=abc" must be gone, while "step=2"
  // survives behind the new pair.
  const std::string value =
      *page_url::location_to_query_value(location_from_client_location(*seen_.location->place));
  const std::string path = "/united-states-of-america/california/mountain-view/?location=" + value;
  EXPECT_EQ(links(), (std::vector<std::string>{"en /en" + path + "&step=2", "es /es" + path + "&step=2",
                                               "pt /pt" + path + "&step=2", "ru /ru" + path + "&step=2",
                                               "uk /uk" + path + "&step=2"}));
}

TEST_F(LayersTest, UnlocatedVisitorGetsPlainLinks) {
  struct Case {
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* uk_link;
  };
  // The expected links also show the round trip through decoding: "a+b" is read as a space and
  // written back as "a%20b". For "/en" the text after the last slash is "en" itself, which gives
  // the bare "/uk", while "/en/" has an empty page and keeps its slash.
  const std::vector<Case> cases = {
      {"/en/add-offer.html?location=abc&step=2", {}, "uk /uk/add-offer.html?location=abc&step=2"},
      {"/en/index.html?q=a+b", {{"X-Forwarded-For", "8.8.8.8, 1.1.1.1"}}, "uk /uk/index.html?q=a%20b"},
      {"/en/index.html", {{"X-Forwarded-For", "10.0.0.1"}}, "uk /uk/index.html"},
      {"/en/index.html", {{"X-Forwarded-For", "8.8.8.8 1.1.1.1"}}, "uk /uk/index.html"},
      {"/en/index.html", {{"X-Forwarded-For", "8.8.8.8\xff"}}, "uk /uk/index.html"},
      {"/en/", {}, "uk /uk/"},
      {"/en", {}, "uk /uk"},
      {"/en/caf%C3%A9%20bar.html", {}, "uk /uk/caf%C3%A9%20bar.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.target << " " << testing::PrintToString(c.headers));
    get(c.target, c.headers);
    ASSERT_TRUE(seen_.ran);
    ASSERT_TRUE(seen_.location.has_value()) << "the location is attached even when empty";
    EXPECT_FALSE(seen_.location->located());
    EXPECT_EQ(seen_.htmx, false);
    ASSERT_TRUE(seen_.view);
    EXPECT_EQ(links().back(), c.uk_link);
  }
}

TEST(RequestContextLayers, ViewContextNeedsTheTranslator) {
  // Starts as true so that the test fails if the handler never runs.
  bool has_view = true;
  const http::Handler handler = http::with_layers(
      [&](http::Request& request) -> asio::awaitable<http::Response> {
        has_view = request.extensions().get<ViewContextPtr>() != nullptr;
        co_return http::text_response(http::Status::ok, "handler");
      },
      {provide_view_context(kLanguages, "pk")});
  EXPECT_EQ(http::testing::call(handler, http::Request(http::Method::get, "/en/index.html")).result(),
            http::Status::ok);
  EXPECT_FALSE(has_view);
}

TEST(RequestContextLayers, ConcurrentLookupsTakeTurnsAndAllAnswer) {
  std::string pattern = (fs::temp_directory_path() / "ip-locator-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  ASSERT_TRUE(db::write(dir / "db.bin", db::build(db::sample_rows())));
  auto locator = IpLocator::open(dir / "db.bin");
  ASSERT_TRUE(locator.has_value());
  auto missing = IpLocator::open(dir / "absent.bin");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Error opening DB file: No such file or directory");

  asio::io_context io;
  std::atomic<int> located = 0, empty = 0;
  for (int i = 0; i < 400; ++i) {
    // No strand is used, so the coroutines can run on different threads at once and meet at the
    // locator's lock. The index is captured by value because the body runs only after the loop has
    // moved on.
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          const ClientLocation location = co_await (*locator)->locate(i % 2 ? "8.8.8.8" : "10.0.0.1");
          (location.located() ? located : empty)++;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  // All the work is queued before the threads start, and run() returns once none is left, so
  // joining them waits for every lookup.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(located, 200);
  EXPECT_EQ(empty, 200);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zv::request_context
