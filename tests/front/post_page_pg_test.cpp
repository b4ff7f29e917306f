// The post page through "App server"'s routes on a real PostgreSQL: the in-place session and
// hobby calls with their log lines, the "aos" cookie and the session handed to the browser.

#include "src/app/servers/app_router.hpp"
#include "src/auth/testing/test_keys.hpp"
#include "src/auth/token_signing.hpp"
#include "src/server_functions/page_services.hpp"

#include "lib/http_client/loopback_server.hpp"
#include "lib/log/log.hpp"
#include "src/front/i18n.hpp"
#include "tests/support/pg_test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace zv::front {
namespace {

namespace sf = server_functions;
// Sends GET requests for the post page through the complete App server router, in this process and
// with real repositories on a temporary database, and checks the HTML and cookies that come back.
// SetUp builds the database, pool, services and router in that order; get then sends one request
// and cuts the data islands, the heading and the Set-Cookie values out of the answer. A test puts
// its rows in first, through store, signed_in or plain SQL, because the page finds its session by
// the id in the aos cookie.
constexpr const char* kChess = "11111111-1111-4111-8111-111111111111";

// GoogleTest makes a new fixture object for each test, so SetUp runs again every time and the
// members below carry nothing from one test to the next.
class PostPagePg : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = pg_test::TestDatabase::create();
    // The skip returns from SetUp at once, with pool_ and app_ still empty; GoogleTest then leaves
    // the test body out.
    if (!db) GTEST_SKIP() << "ZV_PG_HOST is not set";
    db_.emplace(std::move(*db));
    // {0} puts the same id in all three rows. The uk name holds markup and an ampersand so that
    // its escaping inside the island can be checked, and the dollar quotes let it stand in the SQL
    // as it is.
    db_->exec(fmt::format(
        "INSERT INTO hobby (id) VALUES ('{0}');"
        "INSERT INTO hobby_translation (hobby_id, language_code, name) VALUES ('{0}', 'en', 'Chess'),"
        " ('{0}', 'uk', $$Шахи <i>&</i>$$)",
        kChess));
    pool_ = db::Pool::create(io_.get_executor(), db::postgres_config(db_->config()), std::nullopt, 2);
    http_ = std::make_shared<const http_client::Client>(
        http_client::Client::Options{.limits = add_offer::GeocodingClient::default_limits()});
    // Address lookups go to the loopback stub, which is given no handler here; the stored location
    // further down is expected back with an empty address.
    auto geocoder = std::make_shared<const add_offer::GeocodingClient>(geocoder_stub_.base_url(), "zelvora-test", "k", http_);
    auto [sender, receiver] = WriteBackQueue::create(1);
    // One session repository serves both the session and the describe service below, so the two
    // work on the same sessions.
    auto sessions = std::make_shared<AddOfferSessionRepository>(
        AddOfferSessionRepository::Options{100, std::chrono::seconds(600)}, pool_, std::move(sender));
    auto hobbies = std::make_shared<HobbyRepository>(pool_);
    auto listings = std::make_shared<ListingRepository>(pool_);
    auto post_types = std::make_shared<PostTypeRepository>(pool_);
    sf::AppState state;
    // The cookie's lifetime follows from this: 30 minutes * 60 = the Max-Age=1800 that the first
    // test matches literally.
    state.ttl_minutes = 30;
    // The services are given by position. The second is null, as the tests here ask for nothing
    // but the post page.
    state.services = sf::Services{
        std::make_shared<sf::AuthServiceImpl>(key().public_spki, std::make_shared<repo::UserRepository>(pool_)), nullptr,
        std::make_shared<sf::HobbyServiceImpl>(std::make_shared<HobbyTranslationRepository>(pool_), hobbies),
        std::make_shared<sf::AddOfferSessionServiceImpl>(sessions, hobbies, geocoder,
                                                         std::make_shared<CountryRepository>(pool_), listings,
                                                         post_types,
                                                         add_offer::PublishContext{
                                                             .claims = std::make_shared<AddOfferSessionClaims>(pool_)}),
        std::make_shared<sf::DescribeServiceImpl>(sessions, listings, post_types,
                                                  std::make_shared<UserHobbyTagRepository>(pool_))};
    servers::AppServerState app{state, {}};
    app.site.site_root = "/nonexistent-site-root";
    app_ = servers::build_app_router(app, pool_);
  }

  // Made once for the whole process, as RSA keys are slow to generate. SetUp gives the public half
  // to the auth service and signed_in signs with the private half, so both must come from this one
  // pair.
  static const auth::testing::RsaTestKey& key() {
    static const auto k = auth::testing::make_rsa_test_key();
    return k;
  }
  // The sign-in cookie of `user`, whose row is made here as its first sign-in would.
  std::string signed_in(const std::string& user) {
    // The table name needs its quotes, since user is a reserved word in PostgreSQL.
    // provider_user_id gets the same text as the token's sub and user_id claims, while id is a new
    // UUID of its own.
    db_->exec(fmt::format("INSERT INTO \"user\" (provider_user_id, last_log_in, display_name, notify_by_email, id) "
                          "VALUES ('{}', now(), '{}', false, '{}')",
                          user, user, db::Uuid::new_v4().to_string()));
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                         (std::chrono::system_clock::now() + std::chrono::minutes(5)).time_since_epoch())
                         .count();
    // A bare name=value pair, which callers join to the aos cookie with "; " in one Cookie header.
    return "__session=" + *auth::sign_rs256_token(key().private_pkcs8, {{"sub", user}, {"user_id", user}, {"exp", exp}});
  }

  // Dollar quoting keeps the JSON's quotes as they are, so data must not contain $$ itself.
  // Nothing checks its shape here, which is how the damaged session gets in.
  void store(std::string_view id, std::string_view data) {
    db_->exec(fmt::format("INSERT INTO add_offer_sessions (id, data, updated_at) VALUES ('{}', $${}$$, now())", id,
                          data));
  }

  // The islands are kept as raw JSON text: "null" means the page handed over nothing, while an
  // empty string means that no such island was found.
  struct Page {
    unsigned status;
    std::string island;
    std::string id_island;
    std::string h1;
    std::vector<std::string> cookies;
  };
  Page get(std::string target, std::string cookie = {}) {
    http::Request r(http::Method::get, target);
    r.set_header("accept", "text/html");
    if (!cookie.empty()) r.set_header("cookie", cookie);
    // The router is called directly, without a listening socket; block_on drives io_, the context
    // whose executor the pool was also given.
    auto response = pg_test::block_on(io_, app_(r));
    Page page{response.result_int(), {}, {}, {}, {}};
    const std::string body = response.body();
    std::smatch m;
    if (std::regex_search(body, m, std::regex(R"re(data-zv-island="post-session">([^<]*)</script>)re"))) page.island = m[1];
    if (std::regex_search(body, m, std::regex(R"re(data-zv-island="post-session-id">([^<]*)</script>)re"))) page.id_island = m[1];
    if (std::regex_search(body, m, std::regex(R"re(<h1 class="text-2xl[^"]*">([^<]*)</h1>)re"))) page.h1 = m[1];
    for (const auto& field : response)
      if (field.name() == boost::beast::http::field::set_cookie) page.cookies.emplace_back(field.value());
    return page;
  }

  // Members go in reverse order: the router releases its services first, the pool goes before the
  // io_context, and the database comes last, once its users are gone. Keep this order when adding
  // a member.
  std::optional<pg_test::TestDatabase> db_;
  asio::io_context io_;
  db::PoolPtr pool_;
  std::shared_ptr<const http_client::Client> http_;
  http_client::testing::LoopbackServer geocoder_stub_;
  http::Handler app_;
};

// Asks the translator for the expected heading, so a changed text does not break the tests. lang
// must be a language match_language knows, as its result is dereferenced.
std::string step_one_title(std::string_view lang) {
  return translate_message(*match_language(lang), "post-creation-step-1-title");
}

TEST_F(PostPagePg, AFreshVisitorGetsACookieAndNoSession) {
  log::ScopedCapture capture;
  const auto page = get("/en/post.html");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.island, "null");
  EXPECT_EQ(page.h1, step_one_title("en"));
  ASSERT_EQ(page.cookies.size(), 1u);
  // regex_match has to cover the whole value, so an attribute that is added, dropped or moved
  // fails here.
  EXPECT_TRUE(std::regex_match(page.cookies[0], std::regex("aos=[0-9a-f-]{36}; HttpOnly; SameSite=Lax; Path=/; Max-Age=1800")))
      << page.cookies[0];
  // The page knows the id its answers go under.
  EXPECT_EQ(page.id_island, "\"" + page.cookies[0].substr(4, 36) + "\"");
  EXPECT_TRUE(capture.sink().contains("get_add_offer_session"));
  const auto messages = capture.sink().messages();
  // Without a session there is no hobby to look up, so no such call may be logged.
  EXPECT_FALSE(std::ranges::any_of(messages, [](const std::string& m) { return m.starts_with("get_hobby"); }));
}

TEST_F(PostPagePg, StoredSessionsAreHandedOver) {
  struct Case {
    std::string_view name, id, stored, target, want;
    bool hobby_lookup;
  };
  // The island holds three things in order: the session, the hobby found by its id, and the place
  // with its address. An OwnHobby carries its name in the session, so the second stays null and no
  // lookup is logged. In the damaged row the hobby is a plain string, which does not read back as
  // a session, and the page gets null.
  const Case cases[] = {
      {"own hobby", "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaa1", R"({"hobby":{"OwnHobby":{"hobby":"Knitting","language_code":"en"}},"describe":null,"location":null})",
       "/en/post.html?step=2",
       R"([{"hobby":{"OwnHobby":{"hobby":"Knitting","language_code":"en"}},"describe":null,"location":null},null,null])",
       false},
      {"existing hobby in the page language, with a location", "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaa2",
       R"({"hobby":{"HobbyId":"11111111-1111-4111-8111-111111111111"},"describe":null,"location":{"coordinates":{"latitude":50.45,"longitude":30.52},"country_code":"UA","region":null,"city":null}})",
       "/uk/post.html",
       R"([{"hobby":{"HobbyId":"11111111-1111-4111-8111-111111111111"},"describe":null,"location":{"coordinates":{"latitude":50.45,"longitude":30.52},"country_code":"UA","region":null,"city":null}},{"id":"11111111-1111-4111-8111-111111111111","name":"Шахи \u003ci>&\u003c/i>"},{"point":{"lat":50.45,"lng":30.52},"address":""}])",
       true},
      {"damaged", "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaa3", R"({"hobby":"Chess"})", "/en/post.html", "null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.id, c.stored);
    // A new capture for each case, so that a get_hobby line from an earlier one cannot count here.
    log::ScopedCapture capture;
    const auto page = get(std::string(c.target), fmt::format("aos={}", c.id));
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.island, c.want);
    // The language is cut from the path: substr(1, 2) of /uk/post.html is uk. A target that names
    // a step shows another heading, so it is left out.
    if (!c.target.contains("step=")) EXPECT_EQ(page.h1, step_one_title(c.target.substr(1, 2)));
    ASSERT_EQ(page.cookies.size(), 1u);
    // The visitor keeps the id in every case, even when the stored session was damaged.
    EXPECT_TRUE(page.cookies[0].starts_with(fmt::format("aos={};", c.id)));
    EXPECT_TRUE(capture.sink().contains("get_add_offer_session"));
    const std::string lang(c.target.substr(1, 2));
    EXPECT_EQ(capture.sink().contains(fmt::format("get_hobby ({}) {}", lang, kChess)), c.hobby_lookup);
  }
}

// After the post went out under the cookie's id: a later step (a reload while its answer was
// out) is handed the published session to confirm and no id to go on with, when its author
// asks; the first step starts a new post under a new id. Anyone else under that cookie (signed
// out, or signed in as another) is shown nothing of it and starts a new post.
TEST_F(PostPagePg, APublishedSessionIsConfirmedOrANewPostStarts) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string author = signed_in("user_lea");
  // Doubled braces are fmt's way of writing one brace; just the two '{}' are filled in. The
  // subselect needs the author's row, so signed_in has to run before this.
  db_->exec(fmt::format(
      "INSERT INTO add_offer_session_claims (session_id, claim_id, lease_until, published, user_id) VALUES ('{}', '{}', "
      "now(), $${{\"hobby\":{{\"OwnHobby\":{{\"hobby\":\"Knots\",\"language_code\":\"en\"}}}},\"describe\":null,"
      "\"location\":null}}$$, (SELECT id FROM \"user\" WHERE provider_user_id = 'user_lea'))",
      id, db::Uuid::new_v4().to_string()));
  const auto later = get("/en/post.html?step=4", "aos=" + id + "; " + author);
  EXPECT_EQ(later.status, 200u);
  EXPECT_EQ(later.island,
            R"({"Published":[{"hobby":{"OwnHobby":{"hobby":"Knots","language_code":"en"}},"describe":null,"location":null},null,null]})");
  EXPECT_EQ(later.id_island, "null");

  const auto first = get("/en/post.html", "aos=" + id + "; " + author);
  EXPECT_EQ(first.island, "null");
  ASSERT_EQ(first.cookies.size(), 1u);
  // Skips the four characters of "aos=" and takes the 36 of the UUID.
  const std::string fresh = first.cookies[0].substr(4, 36);
  EXPECT_NE(fresh, id);
  EXPECT_TRUE(first.cookies[0].starts_with("aos=" + fresh + "; HttpOnly;")) << first.cookies[0];
  EXPECT_EQ(first.id_island, "\"" + fresh + "\"");

  // The second user's row is inserted while this list is built, before the first round; the empty
  // string stands for the visitor who is signed out.
  for (const std::string& other : {std::string(), signed_in("user_max")}) {
    SCOPED_TRACE(other.empty() ? "signed out" : "another user");
    const auto page = get("/en/post.html?step=4", "aos=" + id + (other.empty() ? "" : "; " + other));
    EXPECT_EQ(page.island, "null");
    ASSERT_FALSE(page.cookies.empty());
    // The answer may set more than one cookie here. The last is read, since a later cookie of the
    // same name and path replaces the earlier one in a browser.
    const std::string next = page.cookies.back().substr(4, 36);
    EXPECT_NE(next, id);
    EXPECT_EQ(page.id_island, "\"" + next + "\"");
  }
}

}  // namespace
}  // namespace zv::front
