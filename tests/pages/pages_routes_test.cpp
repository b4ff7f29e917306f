// The classic pages and search fragments through the real "Server" route table, against
// PostgreSQL and a loopback geocoder stub.

#include "lib/http/server.hpp"
#include "lib/http_client/http_client.hpp"
#include "lib/http_client/loopback_server.hpp"
#include "src/auth/testing/test_keys.hpp"
#include "src/auth/token_signing.hpp"
#include "src/app/servers/server_router.hpp"
#include "src/app/state/testing.hpp"
#include "tests/support/pg_test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

namespace zv {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using http_client::testing::LoopbackServer;
using http_client::testing::ReceivedRequest;
using http_client::testing::Reply;

// Runs the Server router behind a real loopback socket and checks the statuses and HTML that a
// client receives. SetUpTestSuite builds the database, geocoder stub, state and server once, and a
// second thread runs the io_context while the tests send blocking requests from their own. All
// tests share these objects through static members, so rows that one test adds, and search answers
// that the server keeps, are visible to the tests after it.
constexpr std::string_view kChess = "11111111-1111-4111-8111-111111111111";
// The hobby whose English name is full of markup. Both English names begin with Ch, so one search
// brings up the plain and the hostile row together.
constexpr std::string_view kHostile = "22222222-2222-4222-8222-222222222222";

// Doubled braces come out of fmt as single ones. The label goes through a JSON dump, which escapes
// the quotes inside it and adds the outer pair, so its placeholder has none. GeoJSON puts the
// longitude first, hence lon before lat.
std::string place(std::string_view label, double lon, double lat) {
  return fmt::format(
      R"~({{"type":"Feature","properties":{{"geocoding":{{"place_id":1,"osm_type":"node","osm_id":2,"osm_key":"place","osm_value":"city","type":"city","label":{},"name":"n","country":"c","admin":{{}}}}}},"geometry":{{"type":"Point","coordinates":[{},{}]}}}})~",
      nlohmann::json(std::string(label)).dump(), lon, lat);
}

// Joins the features with commas; an empty vector leaves "features":[], the answer for a search
// without hits.
std::string places(const std::vector<std::string>& features) {
  std::string list;
  for (const auto& f : features) list += (list.empty() ? "" : ",") + f;
  return R"~({"type":"FeatureCollection","geocoding":{"version":"0.1.0","attribution":"","licence":"ODbL","query":""},"features":[)~" +
         list + "]}";
}

// The stand-in geocoder: the query text picks the answer.
Reply geocoder(const ReceivedRequest& r) {
  // The "&" that ends each pattern pins the whole value: q=Berlin& does not match a longer text
  // that merely begins with Berlin.
  const auto has = [&](std::string_view q) { return r.target.find(q) != std::string::npos; };
  if (has("q=Berlin&"))
    return Reply{.body = places({place("Berlin, Germany", 13.405, 52.52), place("Berlin, NH, USA", -71.18, 44.46)})};
  if (has("q=evil&")) return Reply{.body = places({place("<script>alert(1)</script> & \"x\"", 1, 2)})};
  if (has("q=fail&")) return Reply{.status = 503};
  return Reply{.body = places({})};
}

class PagesRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without a database nothing is built and the pointers stay null. SetUp then skips each test,
    // and TearDownTestSuite sees the null io_ and returns.
    if (std::getenv("ZV_PG_HOST") == nullptr) return;
    db_ = new pg_test::TestDatabase(std::move(*pg_test::TestDatabase::create()));
    db_->exec(fmt::format(
        "INSERT INTO hobby (id) VALUES ('{0}'), ('{1}');"
        "INSERT INTO hobby_translation (hobby_id, language_code, name) VALUES "
        "('{0}', 'en', 'Chess'), ('{0}', 'es', 'Ajedrez'), ('{1}', 'en', 'Ch<b>ess</b> & \"co\"')",
        kChess, kHostile));
    key_ = new auth::testing::RsaTestKey(auth::testing::make_rsa_test_key());
    // Has to exist before the configuration is filled in, as the geocoder's base URL below
    // contains its port.
    stub_ = new LoopbackServer(geocoder);

    // The process id keeps test processes that run side by side out of each other's folder.
    dir_ = fs::temp_directory_path() / ("zv_pages_routes_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    auto config = testing::offline_state_config(dir_);
    config->database_config = db_->config();
    config->available_languages_config = {"en", "es"};
    // The visitor's address is read from this header, so a test can choose where its request seems
    // to come from.
    config->client_ip_header_config = "x-forwarded-for";
    config->clerk_config.token_cookie = "__session";
    config->clerk_config.public_key = key_->public_spki;
    config->clerk_config.publishable_key = "pk_test_pages";
    config->mapsco_config = {stub_->base_url() + "/geo", "zelvora-pages-test", "k"};
    config->asset_config.asset_path = (dir_ / "assets").string();
    config->server_config.request_size_limit = 1;

    io_ = new asio::io_context();
    blocking_ = new asio::thread_pool(2);
    auto [sender, receiver] = WriteBackQueue::create(4);
    auto state = build_server_state(config, io_->get_executor(), std::move(sender));
    if (!state) throw std::runtime_error(state.error().display());
    // The state moves to its final place on the heap before the router is built from it, and
    // TearDownTestSuite deletes the server first, so the router never outlives it.
    state_ = new ServerState(std::move(*state));
    // Port 0 lets the system pick a free one; base_ is put together afterwards from the endpoint
    // that was really bound.
    auto server = http::Server::bind(io_->get_executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                     servers::build_server_router(*state_, *blocking_));
    if (!server) throw std::runtime_error(server.error().message);
    // Ownership passes to the raw static pointer, and TearDownTestSuite deletes it.
    server_ = std::move(*server).release();
    server_->start();
    base_ = fmt::format("http://127.0.0.1:{}", server_->local_endpoint().port());
    io_thread_ = new std::thread([] {
      // Without this guard run() would return as soon as no work is pending, and later requests
      // would get no answer. With it, the loop goes on until io_->stop().
      auto guard = asio::make_work_guard(*io_);
      io_->run();
    });
    client_ = new http_client::Client({.limits = {.connect_timeout = std::chrono::seconds(5),
                                                  .total_timeout = std::chrono::seconds(30)}});
  }

  static void TearDownTestSuite() {
    if (io_ == nullptr) return;
    // Stopping and joining come before any delete: once the thread has ended, no handler on io_
    // can still be using these objects. The std::thread itself must be joined too, as destroying a
    // joinable one ends the program.
    server_->stop();
    io_->stop();
    io_thread_->join();
    delete client_;
    delete server_;
    delete state_;  // its pools before the io_context their sockets belong to
    delete io_thread_;
    blocking_->join();
    delete blocking_;
    delete io_;
    delete stub_;
    delete key_;
    delete db_;
    fs::remove_all(dir_);
  }

  void SetUp() override {
    if (std::getenv("ZV_PG_HOST") == nullptr) GTEST_SKIP() << "ZV_PG_HOST is not set";
  }

  static http_client::Response get(std::string path, http_client::Headers headers = {}) {
    return send("GET", std::move(path), std::move(headers), {});
  }

  static http_client::Response post_form(std::string path, std::string body,
                                         std::string content_type = "application/x-www-form-urlencoded") {
    return send("POST", std::move(path), {{"Content-Type", std::move(content_type)}}, std::move(body));
  }

  static http_client::Response send(std::string method, std::string path, http_client::Headers headers,
                                    std::string body) {
    // A request that gets no answer throws, which fails the test. An error status is an ordinary
    // result and goes back to the caller, which is how 400, 405 and 500 can be checked.
    auto result = client_->perform({std::move(method), base_ + path, std::move(headers), std::move(body)});
    if (!result) throw std::runtime_error(result.error().display());
    return std::move(*result);
  }

  // Expires 300 seconds from now and is signed with the private half of the key whose public half
  // is in the configuration, so the server accepts it.
  static std::string token() {
    const auto exp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        300;
    return *auth::sign_rs256_token(key_->private_pkcs8,
                                   {{"sub", "user_pages"}, {"user_id", "user_pages"}, {"exp", exp}});
  }

  static inline pg_test::TestDatabase* db_ = nullptr;
  static inline auth::testing::RsaTestKey* key_ = nullptr;
  static inline LoopbackServer* stub_ = nullptr;
  static inline fs::path dir_;
  static inline asio::io_context* io_ = nullptr;
  static inline asio::thread_pool* blocking_ = nullptr;
  static inline ServerState* state_ = nullptr;
  static inline http::Server* server_ = nullptr;
  static inline std::thread* io_thread_ = nullptr;
  static inline http_client::Client* client_ = nullptr;
  static inline std::string base_;
};

TEST_F(PagesRoutesTest, HomePageInEachLanguageAndTheSignInPage) {
  auto en = get("/en/index.html");
  ASSERT_EQ(en.status, 200);
  EXPECT_EQ(en.header("content-type").value_or(""), "text/html; charset=utf-8");
  // The extra script with sign-in texts is loaded on the Spanish page and must be absent from the
  // English one.
  EXPECT_EQ(en.body.find("clerk_l10n"), std::string::npos);
  EXPECT_NE(en.body.find("Welcome Home!"), std::string::npos);
  EXPECT_NE(en.body.find(R"~(data-clerk-publishable-key="pk_test_pages")~"), std::string::npos);
  EXPECT_NE(en.body.find(R"~(<a href="/es/index.html" class=)~"), std::string::npos);

  auto es = get("/es/index.html");
  ASSERT_EQ(es.status, 200);
  EXPECT_NE(es.body.find(R"~(<script src="/static/clerk_l10n_es.js"></script>)~"), std::string::npos);
  EXPECT_NE(es.body.find("¡Bienvenido a casa!"), std::string::npos);
  EXPECT_NE(es.body.find(R"~(hx-get="/es/auth-status.html")~"), std::string::npos);

  // The path exists but does not take POST, so the answer is 405 and not 404.
  EXPECT_EQ(send("POST", "/en/index.html", {}, {}).status, 405);

  // A located visitor's language links lead to the home page too, not under the place's path.
  auto located = get("/en/index.html", {{"X-Forwarded-For", "8.8.8.8"}});
  ASSERT_EQ(located.status, 200);
  const auto href = located.body.find(R"~(<a href="/es/index.html?location=)~");
  ASSERT_NE(href, std::string::npos);
  // href is the position of the "<"; adding the nine characters of <a href=" gives the first
  // character of the link, which runs to the next quote. The link is then requested exactly as the
  // page wrote it, with its location query.
  const auto start = href + std::string_view(R"~(<a href=")~").size();
  const std::string link = located.body.substr(start, located.body.find('"', start) - start);
  EXPECT_EQ(get(link).status, 200) << link;

  auto sign_in = get("/es/auth-clerk.html");
  ASSERT_EQ(sign_in.status, 200);
  EXPECT_NE(sign_in.body.find("<title>Auth</title>"), std::string::npos);
  EXPECT_NE(sign_in.body.find("clerk_l10n_es.js"), std::string::npos);
}

TEST_F(PagesRoutesTest, StatusFragmentFollowsTheTokenCookie) {
  struct Case {
    std::string name;
    http_client::Headers headers;
    std::string body;
  };
  // A token that cannot be read counts as signed out: the answer is still 200, with the same login
  // button as without a cookie.
  const std::vector<Case> cases = {
      {"no cookie", {}, R"~(<span id="login"><button @click.prevent="onClickSignIn($root)">login</button></span>)~"},
      {"valid token", {{"Cookie", "__session=" + token()}},
       R"~(<span id="logout"><button @click.prevent="onClickSignOut($root)">logout</button></span>)~"},
      {"broken token", {{"Cookie", "__session=abc.def.ghi"}},
       R"~(<span id="login"><button @click.prevent="onClickSignIn($root)">login</button></span>)~"},
  };
  for (const auto& c : cases) {
    auto r = get("/en/auth-status.html", c.headers);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
}

TEST_F(PagesRoutesTest, HobbySearchAnswersRowsNothingOrTheFormError) {
  auto found = post_form("/en/search-hobby.html", "search=Ch");
  ASSERT_EQ(found.status, 200);
  // The doubled braces are for fmt; the page holds single ones round the id.
  EXPECT_NE(found.body.find(fmt::format("x-data=\"{{ id: '{}' }}\"", kChess)), std::string::npos);
  EXPECT_NE(found.body.find(">Chess</span>"), std::string::npos);
  // The hostile name arrives as text.
  EXPECT_NE(found.body.find(">Ch&lt;b&gt;ess&lt;/b&gt; &amp; &quot;co&quot;</span>"), std::string::npos);
  // The escaped form was found above; this makes sure that the raw tag does not appear anywhere
  // else in the answer.
  EXPECT_EQ(found.body.find("<b>"), std::string::npos);

  auto spanish = post_form("/es/search-hobby.html", "search=Aj");
  ASSERT_EQ(spanish.status, 200);
  EXPECT_NE(spanish.body.find(">Ajedrez</span>"), std::string::npos);
  // Names are found in the request's language only.
  EXPECT_NE(post_form("/es/search-hobby.html", "search=Ch").body.find("No se ha encontrado nada - "), std::string::npos);

  auto nothing = post_form("/en/search-hobby.html", "search=Zz");
  ASSERT_EQ(nothing.status, 200);
  EXPECT_TRUE(nothing.body.starts_with(R"~(<h5 class="capitalize p-2" x-show="selectedHobbyId === null &amp;&amp; !isEnteringCustomHobby">Nothing found - )~"));

  struct Case {
    std::string body, content_type, answer;
  };
  // %C3%A9 is é, two bytes but one character. It is refused like the single C, so the minimum of 2
  // counts characters and not bytes. A missing field or a wrong content type gets a form error in
  // place of the validation error.
  for (const auto& c : std::vector<Case>{
           {"search=C", "application/x-www-form-urlencoded", "Validation error: search: Should be at least 2 characters long"},
           {"search=%C3%A9", "application/x-www-form-urlencoded", "Validation error: search: Should be at least 2 characters long"},
           {"other=Chess", "application/x-www-form-urlencoded", "Form error: Failed to deserialize form body: missing field `search`"},
           {R"~({"search":"Chess"})~", "application/json",
            "Form error: Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
       }) {
    auto r = post_form("/en/search-hobby.html", c.body, c.content_type);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
}

// The server keeps a search's answer for a while: a name added meanwhile shows up at once in a
// search not made before, while the same search keeps the answer it had.
TEST_F(PagesRoutesTest, HobbySearchAnswersAreKeptForAWhile) {
  // An earlier test may already have made this search, so its answer can be a kept one. The checks
  // compare against whatever comes back here and hold in either case.
  const auto before = post_form("/en/search-hobby.html", "search=Ch");
  ASSERT_EQ(before.status, 200);
  db_->exec(fmt::format("INSERT INTO hobby_translation (hobby_id, language_code, name) VALUES ('{}', 'en', 'Chequers')",
                        kChess));
  const auto again = post_form("/en/search-hobby.html", "search=Ch");
  // No other test in this suite searches for Che. If one did so earlier, its kept answer would
  // lack the new name and the last check would fail.
  const auto longer = post_form("/en/search-hobby.html", "search=Che");
  // Removed before the checks, so that a failing one cannot leave the row behind in the shared
  // database.
  db_->exec("DELETE FROM hobby_translation WHERE name = 'Chequers'");
  EXPECT_EQ(again.body, before.body);
  EXPECT_EQ(before.body.find(">Chequers</span>"), std::string::npos);
  EXPECT_NE(longer.body.find(">Chequers</span>"), std::string::npos);
}

TEST_F(PagesRoutesTest, PlaceSearchAnswersRowsNothingOrFails) {
  auto found = post_form("/es/search-geo.html", "geosearch=Berlin");
  ASSERT_EQ(found.status, 200);
  // The ids count up from geo_1 in the geocoder's order, and the coordinates keep the digits that
  // the stub sent.
  EXPECT_NE(found.body.find(R"~(x-data="{ id: 'geo_1', longitude: '13.405', latitude: '52.52' }")~"), std::string::npos);
  EXPECT_NE(found.body.find(R"~(x-data="{ id: 'geo_2', longitude: '-71.18', latitude: '44.46' }")~"), std::string::npos);
  EXPECT_NE(found.body.find(">Berlin, Germany</div>"), std::string::npos);
  // Takes the newest request the stub has seen, so it must be read before the next search. The es
  // of the page's path comes back in it as accept-language.
  const auto request = stub_->received().back();
  EXPECT_EQ(request.target,
            "/geo/search?q=Berlin&layer=address&format=geocodejson&accept-language=es&addressdetails=1&api_key=k");
  EXPECT_EQ(request.header("User-Agent").value_or(""), "zelvora-pages-test");

  auto evil = post_form("/en/search-geo.html", "geosearch=evil");
  ASSERT_EQ(evil.status, 200);
  EXPECT_NE(evil.body.find(">&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;x&quot;</div>"), std::string::npos);

  // Two spaces pass the minimum of 2, as the text is not trimmed, and go on to the geocoder as
  // q=%20%20. The stub has no pattern for them and returns an empty list, which becomes an empty
  // div.
  auto nothing = post_form("/en/search-geo.html", "geosearch=%20%20");
  EXPECT_EQ(nothing.status, 200);
  EXPECT_EQ(nothing.body, "<div></div>");
  EXPECT_NE(stub_->received().back().target.find("q=%20%20&"), std::string::npos);

  // The stub answers this text with 503. The visitor gets a 500 with a plain body, so the
  // geocoder's own status does not show through.
  auto failed = post_form("/en/search-geo.html", "geosearch=fail");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "Internal Server Error");

  // The length rule is the same as in the hobby search, but the message names this form's field.
  auto short_text = post_form("/en/search-geo.html", "geosearch=B");
  EXPECT_EQ(short_text.status, 400);
  EXPECT_EQ(short_text.body, "Validation error: geosearch: Should be at least 2 characters long");
}

}  // namespace
}  // namespace zv
