// The auth, hobby, geo and describe services on a real PostgreSQL, with a geocoder stub and
// session tokens signed by a key made for the test.

#include "src/app/servers/app_router.hpp"
#include "src/server_functions/functions.hpp"
#include "src/server_functions/page_services.hpp"

#include "lib/http_client/loopback_server.hpp"
#include "lib/log/log.hpp"
#include "src/auth/testing/test_keys.hpp"
#include "src/auth/token_signing.hpp"
#include "tests/support/pg_test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>

namespace zv::server_functions {
namespace {

namespace asio = boost::asio;
using http_client::testing::LoopbackServer;
using http_client::testing::Reply;

// Written out rather than generated, so expected JSON and seeded rows can spell them. They must
// stay well-formed UUIDs: the hobby service parses an id before it looks it up.
constexpr const char* kChess = "11111111-1111-4111-8111-111111111111";
constexpr const char* kGo = "22222222-2222-4222-8222-222222222222";
constexpr const char* kAnn = "33333333-3333-4333-8333-333333333333";
constexpr const char* kBob = "44444444-4444-4444-8444-444444444444";

// The function-local static makes one key pair per process. The public half goes to the auth
// service in SetUp and the private half signs in token(), so a new key on each call would make
// every signature fail to verify.
const auth::testing::RsaTestKey& test_key() {
  static const auto key = auth::testing::make_rsa_test_key();
  return key;
}

// Signs the claims with an expiry counted from the current time, replacing an "exp" already among
// them. A negative offset gives a correctly signed but stale token: -3600 seconds expired an hour
// ago.
std::string token(nlohmann::json claims, std::chrono::seconds from_now = std::chrono::seconds(300)) {
  claims["exp"] =
      std::chrono::duration_cast<std::chrono::seconds>((std::chrono::system_clock::now() + from_now).time_since_epoch())
          .count();
  return *auth::sign_rs256_token(test_key().private_pkcs8, claims);
}

class PageServicesPg : public ::testing::Test {
 protected:
  // Without a database the skip returns from SetUp and the test body does not run, so the members
  // below may stay empty. Otherwise it seeds the rows, builds the services over one pool and puts
  // the App server's router on top.
  void SetUp() override {
    auto db = pg_test::TestDatabase::create();
    if (!db) GTEST_SKIP() << "ZV_PG_HOST is not set";
    db_.emplace(std::move(*db));
    // The gaps in these rows are what the tests look for: the second hobby has no German name,
    // "search" has no German translation, and "ax" and "%go" are there to expose a typed "_" or
    // "%" that acts as a wildcard. Another English name beginning with "go" would change the
    // expected prefix results.
    db_->exec(fmt::format(
        "INSERT INTO hobby (id) VALUES ('{0}'), ('{1}');"
        "INSERT INTO hobby_translation (hobby_id, language_code, name) VALUES ('{0}', 'en', 'chess'),"
        " ('{0}', 'de', 'Schach'), ('{1}', 'en', 'go'), ('{1}', 'en', 'gold'), ('{1}', 'en', 'ax'),"
        " ('{1}', 'en', '%go');"
        "INSERT INTO country (code) VALUES ('AT');"
        "INSERT INTO post_type (code) VALUES ('offer'), ('search');"
        "INSERT INTO post_type_translation VALUES ('offer', 'en', 'Offer'), ('search', 'en', 'Search'),"
        " ('offer', 'de', 'Angebot');"
        "INSERT INTO \"user\" (provider_user_id, first_name, last_name, last_log_in, display_name, notify_by_email,"
        " user_name, email, id) VALUES ('user_ann', 'Ann', NULL, now(), 'Ann', false, 'ann', NULL, '{2}'),"
        " ('user_bob', 'Bob', 'Stone', now(), 'Bob', false, NULL, NULL, '{3}')",
        kChess, kGo, kAnn, kBob));
    // The pool works on io_, so its queries advance while run() drives that context.
    pool_ = db::Pool::create(io_.get_executor(), db::postgres_config(db_->config()), std::nullopt, 4);
    users_ = std::make_shared<repo::UserRepository>(pool_);
    auto listings = std::make_shared<ListingRepository>(pool_);
    auto post_types = std::make_shared<PostTypeRepository>(pool_);
    auto tags = std::make_shared<UserHobbyTagRepository>(pool_);
    http_ = std::make_shared<const http_client::Client>(
        http_client::Client::Options{.limits = add_offer::GeocodingClient::default_limits()});
    // Both the geo service and the wizard use this client, so a reply scripted on the stub reaches
    // either of them.
    auto geocoder = std::make_shared<const add_offer::GeocodingClient>(geocoder_stub_.base_url(), "zelvora-test",
                                                                        "geo-key", http_);
    // No writer drains the queue: with its receiver gone every update is written at once.
    auto [sender, receiver] = WriteBackQueue::create(1);
    // The receiver is a local of SetUp and is destroyed when SetUp returns, so the queue is
    // already closed when a test body starts.
    sessions_ = std::make_shared<AddOfferSessionRepository>(AddOfferSessionRepository::Options{100, std::chrono::seconds(600)},
                                                            pool_, std::move(sender));
    auto hobbies = std::make_shared<HobbyRepository>(pool_);
    // This gives the cookie its lifetime: 30 minutes is the Max-Age=1800 the wizard test expects.
    // The session repository has its own limit of 600 seconds, set above.
    state_.ttl_minutes = 30;
    // The services are given by position. The wizard and describe services must share sessions_:
    // tag suggestions depend on the hobby that an earlier accept call put there.
    state_.services = Services{
        std::make_shared<AuthServiceImpl>(test_key().public_spki, users_),
        std::make_shared<GeoServiceImpl>(*geocoder),
        std::make_shared<HobbyServiceImpl>(std::make_shared<HobbyTranslationRepository>(pool_), hobbies),
        std::make_shared<AddOfferSessionServiceImpl>(sessions_, hobbies, geocoder, std::make_shared<CountryRepository>(pool_),
                                                     listings, post_types, add_offer::PublishContext{}),
        std::make_shared<DescribeServiceImpl>(sessions_, listings, post_types, tags)};
    servers::AppServerState app{state_, {}};
    app.site.site_root = "/nonexistent-site-root";
    app_ = servers::build_app_router(app, pool_);
  }

  // The cookies are whole Set-Cookie values, attributes included, in the order of the response.
  struct Answer {
    unsigned status;
    std::string body;
    std::vector<std::string> cookies;
  };
  // One call through the App server's routes.
  Answer call(std::string_view path, std::string body, std::string cookie = {}) {
    http::Request r(http::Method::post, path, std::move(body));
    // An empty string sends no Cookie header at all, as on a first visit, rather than a header
    // with an empty value.
    if (!cookie.empty()) r.set_header("cookie", cookie);
    auto response = run(app_(r));
    Answer out{response.result_int(), response.body(), {}};
    // Walks all fields instead of looking one up by name, because a response may carry several
    // Set-Cookie fields and the tests count them.
    for (const auto& field : response)
      if (field.name() == boost::beast::http::field::set_cookie) out.cookies.emplace_back(field.value());
    return out;
  }

  // Drives io_ until the task has finished and hands back its result, so a test body can call
  // coroutines in plain sequence.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return pg_test::block_on(io_, std::move(task));
  }

  // A request of the visitor with that cookie header (none when empty).
  http::Request request(std::string cookie = {}) {
    // The path is a placeholder: these requests are wrapped in a RenderContext and handed straight
    // to a service or function, past the router.
    http::Request r(http::Method::post, "/api/x");
    if (!cookie.empty()) r.set_header("cookie", cookie);
    return r;
  }

  // Inserts a listing behind the services' back, with an age that fixes its place in newest-first
  // order. The title is dollar-quoted, so apostrophes and backslashes pass unchanged, but it must
  // not contain "$$". The doubled braces leave '{}', an empty array, after formatting.
  void add_listing(const char* user, std::string title, int minutes_ago, std::optional<std::string> parent = {}) {
    const auto id = db::Uuid::new_v4().to_string();
    db_->exec(fmt::format(
        "INSERT INTO noncommercial_listing (id, hobby_id, country_code, title, offer_text, language_code, latitude,"
        " longitude, h3_indexes, added, post_type_code, parent_listing_id, user_id) VALUES ('{}', '{}', 'AT', $${}$$,"
        " 'text', 'en', 48.2, 16.37, '{{}}', now() - interval '{} minutes', 'offer', {}, '{}')",
        id, kChess, title, minutes_ago, parent ? "'" + *parent + "'" : "NULL", user));
    // Titles are the keys, so a second listing with the same title would replace the first one's
    // id. Reading a title that was not added yields an empty string.
    listing_ids_[title] = id;
  }

  // Declared first and so destroyed last, after the pool and the repositories that use it. It is
  // optional because a skipped SetUp leaves it empty.
  std::optional<pg_test::TestDatabase> db_;
  asio::io_context io_;
  db::PoolPtr pool_;
  std::shared_ptr<repo::UserRepository> users_;
  std::shared_ptr<const http_client::Client> http_;
  LoopbackServer geocoder_stub_;
  std::shared_ptr<AddOfferSessionRepository> sessions_;
  AppState state_;
  http::Handler app_;
  std::map<std::string, std::string> listing_ids_;
};

TEST_F(PageServicesPg, SignInComesOnlyFromTheSessionCookie) {
  ResponseOptions options;
  const auto& auth = *state_.services.auth;
  // The token itself is valid and names a seeded user; just the cookie's name is wrong. That
  // counts as signed out, an empty value and not an error.
  auto signed_out = request("token=" + token({{"sub", "s"}, {"user_id", "user_ann"}}));
  EXPECT_EQ(run(auth.get_user(RenderContext(signed_out, options, &state_))).value(), std::nullopt);

  // A stale token is an error, unlike a missing one. The user is one not yet in the table, so the
  // count of 0 below shows that the token is checked before a row is written.
  auto expired = request("__session=" + token({{"sub", "s"}, {"user_id", "user_new"}}, std::chrono::seconds(-3600)));
  EXPECT_EQ(run(auth.get_user(RenderContext(expired, options, &state_))).error(), "Token has expired");
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM \"user\" WHERE provider_user_id = 'user_new'"), "0");

  // Bob's row is matched by his provider id: the id that comes back is the seeded one, not that of
  // a new row.
  auto known = request("__session=" + token({{"sub", "s"}, {"user_id", "user_bob"}}));
  auto bob = run(auth.get_user(RenderContext(known, options, &state_)));
  // Two layers are checked: the call succeeded, and it found a user. The message tells which one
  // failed.
  ASSERT_TRUE(bob && *bob) << (bob ? "none" : bob.error());
  EXPECT_EQ((*bob)->id.to_string(), kBob);
  // The function shows the display name of the synchronised row.
  EXPECT_EQ(run(get_user(RenderContext(known, options, &state_))).value(), "Bob Stone");

  // The same provider id as in the expired case, now with a good token: signing in creates the
  // row, and with no first or last name in the claims the user name is shown.
  auto fresh = request("__session=" + token({{"sub", "s"}, {"user_id", "user_new"}, {"username", "newbie"}}));
  EXPECT_EQ(run(get_user(RenderContext(fresh, options, &state_))).value(), "newbie");
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM \"user\" WHERE provider_user_id = 'user_new'"), "1");
}

TEST_F(PageServicesPg, HobbiesByPrefixAndById) {
  const auto& hobby = *state_.services.hobby;
  // Collects into a set, so these checks say nothing about the order of the answers.
  auto names = [&](std::string lang, std::string query) {
    std::set<std::string> out;
    // Kept in a variable on purpose: a range-for straight over run(...).value().hobbies() could
    // read from a temporary that is already destroyed.
    auto found = run(hobby.search(lang, query));
    for (const auto& h : found.value().hobbies()) out.insert(h.name);
    return out;
  };
  // "%go" contains the text but does not begin with it, so it stays out.
  EXPECT_EQ(names("en", "go"), (std::set<std::string>{"go", "gold"}));
  // A typed wildcard is text: "a_" is no "ax", "%" is only the name that begins with it.
  EXPECT_EQ(names("en", "a_"), (std::set<std::string>{}));
  // As a live wildcard this would match all five English names.
  EXPECT_EQ(names("en", "%"), (std::set<std::string>{"%go"}));
  EXPECT_EQ(names("de", "Sch"), (std::set<std::string>{"Schach"}));
  EXPECT_EQ(names("en", "Go"), (std::set<std::string>{}));  // case-sensitive
  auto found = run(hobby.search("de", "S")).value();
  ASSERT_EQ(found.hobbies().size(), 1u);
  EXPECT_EQ(found.hobbies()[0], (Hobby{kChess, "Schach"}));
  // Compared byte for byte, so the order of the keys and the absence of spaces are part of what is
  // checked.
  EXPECT_EQ(found.json().value()->bytes(), R"([{"id":"11111111-1111-4111-8111-111111111111","name":"Schach"}])");

  EXPECT_EQ(run(hobby.get("de", "11111111-1111-4111-8111-111111111111")).value(), (Hobby{kChess, "Schach"}));
  // The hobby exists but has no German name: that is an empty value, while a malformed id, next,
  // is an error.
  EXPECT_EQ(run(hobby.get("de", kGo)).value(), std::nullopt);
  // The expected text is taken from the parser itself, so the service must pass its message on
  // unchanged.
  EXPECT_EQ(run(hobby.get("de", "chess")).error(), db::Uuid::parse("chess").error());
  // Takes no language: a hobby counts as existing whatever translations it has.
  EXPECT_TRUE(run(hobby.exists(kGo)).value());
  EXPECT_FALSE(run(hobby.exists(db::Uuid::new_v4().to_string())).value());
  EXPECT_EQ(run(hobby.exists("x")).error(), db::Uuid::parse("x").error());
}

TEST_F(PageServicesPg, KeptSearchAnswersAreSentAsMadeUntilTheyExpire) {
  // A clock moved by hand. The cache's lambda holds it by reference, so it must be declared before
  // the service and outlive it.
  auto now = std::chrono::steady_clock::now();
  HobbySearchCache::Options keep{16, std::chrono::seconds(60), [&] { return now; }};
  // A separate service with its own cache options, since the fixture's was built without any.
  const HobbyServiceImpl hobby(std::make_shared<HobbyTranslationRepository>(pool_),
                               std::make_shared<HobbyRepository>(pool_), keep);
  // Must be in place before the first search, or that search's line would be missing from the list
  // compared below.
  log::ScopedCapture capture("info");
  const auto first = run(hobby.search("en", "go")).value();
  // Written straight to the table, so the service has no notice of it: a kept answer still has two
  // names, one read again has three.
  db_->exec(fmt::format("INSERT INTO hobby_translation (hobby_id, language_code, name) VALUES ('{}', 'en', 'goal')", kChess));
  const auto kept = run(hobby.search("en", "go")).value();
  // The same text, not one written again: what the answer costs is that of sending it.
  ASSERT_TRUE(kept.json().has_value());
  // Compares addresses, not contents. Both results are still held here, so a second text could not
  // have reused the address of the first.
  EXPECT_EQ(kept.json()->get(), first.json()->get());
  EXPECT_EQ(kept.hobbies().size(), 2u);
  // Another language or text is another answer; the one too long to keep is read every time.
  EXPECT_EQ(run(hobby.search("en", "goa")).value().hobbies(), (std::vector<Hobby>{{kChess, "goal"}}));
  // Two bytes over the key limit by the text alone, before the language is counted.
  const std::string long_text = "go" + std::string(HobbySearchCache::kMaxKeyBytes, 'x');
  // Both temporaries live to the end of the statement, so different addresses mean two separately
  // made texts. An answer without any hobby has its JSON too.
  EXPECT_NE(run(hobby.search("en", long_text)).value().json()->get(), run(hobby.search("en", long_text)).value().json()->get());
  // Every call writes its line, kept or not.
  EXPECT_EQ(capture.sink().messages(),
            (std::vector<std::string>{"search en, go", "search en, go", "search en, goa", "search en, " + long_text,
                                      "search en, " + long_text}));
  // Exactly the lifetime, not a second more: an entry aged 60 seconds already counts as expired.
  now += std::chrono::seconds(60);
  const auto fresh = run(hobby.search("en", "go")).value();
  EXPECT_EQ(fresh.hobbies().size(), 3u);
  EXPECT_NE(fresh.json().value()->bytes().find("\"goal\""), std::string::npos);
}

TEST_F(PageServicesPg, GeoSearchAndReverseFromTheGeocoder) {
  // The stub answers in GeoJSON order, longitude first (16.37, 48.2), while the expected location
  // has latitude first, so this also catches swapped coordinates.
  geocoder_stub_.script(
      "/search",
      {Reply::json(R"({"type":"FeatureCollection","geocoding":{"version":"0.1.0","attribution":"a","licence":"ODbL","query":"q"},"features":[)"
                   R"({"type":"Feature","properties":{"geocoding":{"place_id":1,"osm_type":"relation","osm_id":109166,"osm_key":"place",)"
                   R"("osm_value":"city","type":"city","label":"Wien, Österreich","name":"Wien","county":null,)"
                   R"("country":"Österreich","country_code":"at","admin":{}}},)"
                   R"("geometry":{"type":"Point","coordinates":[16.37, 48.2]}}]})")});
  const auto& geo = *state_.services.geo;
  // Empty text gives an empty list without asking the geocoder, as the untouched stub confirms.
  EXPECT_EQ(run(geo.search("de", "")).value(), std::vector<ResolvedLocation>{});
  EXPECT_TRUE(geocoder_stub_.received().empty());
  // A lone space is not trimmed to nothing: it goes out as q=%20, and the "&" in the check below
  // rules out further text after it.
  auto found = run(geo.search("de", " "));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (std::vector{ResolvedLocation{{48.2, 16.37}, "Wien, Österreich"}}));
  ASSERT_EQ(geocoder_stub_.received().size(), 1u);
  EXPECT_NE(geocoder_stub_.received()[0].query().find("q=%20&"), std::string_view::npos);

  struct Case {
    std::string address_json;
    std::string address;
  };
  // The rules behind the address line: a city wins over a town, absent parts are dropped together
  // with their comma, and parts that are present but empty are kept. Two empty strings before the
  // country therefore give ", , Österreich".
  const Case cases[] = {
      {R"({"town":"Hallstatt","county":"Gmunden","country":"Österreich","country_code":"at"})",
       "Hallstatt, Gmunden, Österreich"},
      {R"({"city":"Wien","town":"x","country":"Österreich","country_code":"at"})", "Wien, Österreich"},
      {R"({"country":"Österreich","country_code":"at"})", "Österreich"},
      {R"({"city":"","county":"","country":"Österreich","country_code":"at"})", ", , Österreich"},
  };
  for (const auto& c : cases) {
    // The reply claims position 1, 2, yet the result must carry the coordinates that were asked
    // for.
    geocoder_stub_.script("/reverse", {Reply::json(R"({"lat":"1","lon":"2","address":)" + c.address_json + "}")});
    auto place = run(geo.reverse("de", 47.56, 13.65));
    ASSERT_TRUE(place) << place.error();
    EXPECT_EQ(*place, (ResolvedLocation{{47.56, 13.65}, c.address})) << c.address_json;
  }
  geocoder_stub_.script("/reverse", {Reply::json("{}", 500)});
  EXPECT_EQ(run(geo.reverse("de", 1, 2)).error(), "RequestFailed");
  // A reply that arrives but has no country_code, lat or lon is a parsing failure, kept apart from
  // the failed request above.
  geocoder_stub_.script("/reverse", {Reply::json("{\"address\":{\"country\":\"x\"}}")});
  EXPECT_EQ(run(geo.reverse("de", 1, 2)).error(), "FailToParseJson");
}

TEST_F(PageServicesPg, ParentListingsAreTheAuthorsOwnRootPostsNewestFirst) {
  // The ages all differ, so the newest-first order is unambiguous. "500 members" is the decoy for
  // "50%": a live wildcard would match it as well.
  add_listing(kAnn, "Chess club 50% off", 30);
  add_listing(kAnn, "Chess club 500 members", 20);
  add_listing(kAnn, "Path C:\\chess", 10);
  add_listing(kAnn, "chess_night", 5);
  // The parent's id is looked up by title, so the root has to be added before this line.
  add_listing(kAnn, "Chess club again", 1, listing_ids_["Chess club 50% off"]);  // a follow-up, not a root
  // The newest listing of all and a match for "chess", so it would head the list if authors were
  // not kept apart.
  add_listing(kBob, "Chess club of Bob", 0);
  ResponseOptions options;
  auto ann = request("__session=" + token({{"sub", "s"}, {"user_id", "user_ann"}}));
  const RenderContext context(ann, options, &state_);
  auto titles = [&](std::string fragment) {
    std::vector<std::string> out;
    auto found = run(state_.services.describe->search_parent_listings(context, fragment));
    EXPECT_TRUE(found) << found.error();
    // value_or keeps a failed search from throwing here: the failure is recorded above and the
    // comparison sees an empty list.
    for (const auto& l : found.value_or(std::vector<RootListingSummary>{})) out.push_back(l.title);
    return out;
  };
  // Matches in any letter case and anywhere in the title, from 5 minutes old to 30. Missing are
  // the follow-up and Bob's post.
  EXPECT_EQ(titles("chess"), (std::vector<std::string>{"chess_night", "Path C:\\chess", "Chess club 500 members",
                                                       "Chess club 50% off"}));
  // The spaces around the fragment are trimmed and the percent sign is plain text.
  EXPECT_EQ(titles(" 50% "), (std::vector<std::string>{"Chess club 50% off"}));
  EXPECT_EQ(titles("s_n"), (std::vector<std::string>{"chess_night"}));
  // The fragment is C, colon and one backslash. In a LIKE pattern an unescaped trailing backslash
  // would take away the meaning of the wildcard put after it.
  EXPECT_EQ(titles("C:\\"), (std::vector<std::string>{"Path C:\\chess"}));
  auto first = run(state_.services.describe->search_parent_listings(context, "50%")).value();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].id.to_string(), listing_ids_["Chess club 50% off"]);

  // These two go through the server function instead of the service, which adds the "ServerError|"
  // prefix that the page reads.
  auto nobody = request();
  EXPECT_EQ(run(search_parent_listings(RenderContext(nobody, options, &state_), {"chess"})).error().body(),
            "ServerError|Unauthorized");
  auto expired = request("__session=" + token({{"sub", "s"}, {"user_id", "user_ann"}}, std::chrono::seconds(-3600)));
  EXPECT_EQ(run(search_parent_listings(RenderContext(expired, options, &state_), {"chess"})).error().body(),
            "ServerError|Token has expired");
}

TEST_F(PageServicesPg, PostTypesInTheRequestedLanguage) {
  auto names = [&](std::string code) {
    std::set<std::pair<std::string, std::string>> out;
    auto found = run(state_.services.describe->post_types(code));
    for (const auto& p : found.value()) out.emplace(p.code, p.name);
    return out;
  };
  // The language code is trimmed before it is used.
  EXPECT_EQ(names(" en "), (std::set<std::pair<std::string, std::string>>{{"offer", "Offer"}, {"search", "Search"}}));
  // "search" has no German name and is left out; there is no fallback to the English one.
  EXPECT_EQ(names("de"), (std::set<std::pair<std::string, std::string>>{{"offer", "Angebot"}}));
  // An empty or unknown language is an empty list, not an error.
  EXPECT_TRUE(names("").empty());
  EXPECT_TRUE(names("xx").empty());
}

TEST_F(PageServicesPg, TheWizardWalksThroughAcceptUnderItsCookie) {
  // A visitor without a cookie gets a fresh id, renewed on every later call.
  auto first = call(kGetAddOfferSessionPath, "");
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.body, "null");
  ASSERT_EQ(first.cookies.size(), 1u);
  const std::string cookie = first.cookies[0];
  // Skips the four characters of "aos=" and takes the 36 of a UUID's text form.
  const std::string id = cookie.substr(4, 36);
  ASSERT_TRUE(db::Uuid::parse(id));
  // Lax: another site's page cannot post under the visitor's wizard session.
  EXPECT_EQ(cookie, "aos=" + id + "; HttpOnly; SameSite=Lax; Path=/; Max-Age=1800");
  // What a browser sends back: name and value, without the attributes.
  const std::string aos = "aos=" + id;
  // An accepted answer names the session it went under.
  const std::string accepted = "\"" + id + "\"";
  // A value that is not a UUID counts as no cookie.
  auto odd = call(kGetAddOfferSessionPath, "", "aos=not-a-uuid");
  // The bad value is replaced by a newly made id and is not echoed back.
  ASSERT_EQ(odd.cookies.size(), 1u);
  EXPECT_NE(odd.cookies[0].find("Max-Age=1800"), std::string::npos);
  EXPECT_EQ(odd.cookies[0].find("not-a-uuid"), std::string::npos);

  geocoder_stub_.script(
      "/reverse", {Reply::json(R"({"address":{"city":"Wien","county":"Wien","country":"Österreich","country_code":"AT"}})")});
  // Fragments of form bodies. The steps below splice them together, and those ending in "=" wait
  // for the value under test, such as a latitude or a parent's id.
  const std::string describe = "command[Describe][offer]=A long enough description&command[Describe][post_type_code]=offer";
  const std::string title = "&command[Describe][title_or_parent][Title]=";
  const std::string location = "command[Location][language_code]=de&command[Location][coordinates][longitude]=16.37"
                               "&command[Location][coordinates][latitude]=";
  auto bob = "__session=" + token({{"sub", "s"}, {"user_id", "user_bob"}});
  add_listing(kBob, "Bob's first post", 5);
  const std::string parent = "&command[Describe][title_or_parent][ParentPost][title]=x"
                             "&command[Describe][title_or_parent][ParentPost][id]=";
  struct Step {
    std::string body;
    std::string answer;
    std::string extra_cookie = {};
  };
  // All steps run in this order on one session, so moving one changes what the next ones meet. The
  // first two fail because no hobby is accepted yet; the eighth supplies it. The same parent field
  // is refused differently by sign-in: signed out it asks for a login, while Bob with an unknown
  // id gets InvalidParentPost. Latitude 91 lies beyond the pole.
  const std::vector<Step> steps = {
      {describe + title + "A fine title", "ServerError|IncorrectData"},        // no session yet
      {location + "48.2", "ServerError|SessionExpiredOrInvalid"},              // no session yet
      {"command[Hobby][HobbyId]=", "ServerError|IncorrectData"},
      {"command[Hobby][HobbyId]=chess", "ServerError|IncorrectData"},
      {"command[Hobby][HobbyId]=" + db::Uuid::new_v4().to_string(), "ServerError|HobbyNotFound"},
      {"command[Hobby][OwnHobby][hobby]=+ab+&command[Hobby][OwnHobby][language_code]=en", "ServerError|HobbyNameTooShort"},
      {"command[Hobby][OwnHobby][hobby]=&command[Hobby][OwnHobby][language_code]=en", "ServerError|IncorrectData"},
      {"command[Hobby][HobbyId]=" + std::string(kChess), accepted},
      {describe + title + "Tiny", "ServerError|TitleTooShort"},
      {"command[Describe][offer]=short&command[Describe][post_type_code]=offer" + title + "A fine title",
       "ServerError|DescriptionTooShort"},
      {"command[Describe][offer]=A long enough description&command[Describe][post_type_code]=nope" + title + "A fine title",
       "ServerError|InvalidPostType"},
      {describe + parent + listing_ids_["Bob's first post"], "ServerError|LoginToContinueSeries"},
      {describe + parent + db::Uuid::new_v4().to_string(), "ServerError|InvalidParentPost", bob},
      {describe + title + "A fine title&command[Describe][tags][0][New]=openings", accepted},
      {location + "91", "ServerError|InvalidInput"},
      {location + "48.2", accepted},
  };
  for (const auto& step : steps) {
    auto answer = call(kAcceptPath, step.body, aos + (step.extra_cookie.empty() ? "" : "; " + step.extra_cookie));
    EXPECT_EQ(answer.body, step.answer) << step.body;
    // Refused or accepted, the answer renews the same cookie, so a mistake in a form does not cost
    // the visitor the session.
    EXPECT_EQ(answer.cookies, (std::vector<std::string>{cookie})) << step.body;
  }
  auto reverse = geocoder_stub_.received();
  ASSERT_FALSE(reverse.empty());
  // The form sent longitude first; the geocoder must still get each number under its own name.
  EXPECT_NE(reverse.back().query().find("lat=48.2&lon=16.37"), std::string_view::npos);

  auto session = call(kGetAddOfferSessionPath, "", aos);
  // Holds the accepted values alone: "Tiny", "short" and the other refused input left no trace.
  // The coordinates came as form text and are numbers here.
  EXPECT_EQ(session.body, std::string("{\"hobby\":{\"HobbyId\":\"") + kChess +
                              "\"},\"describe\":{\"title_or_parent\":{\"Title\":\"A fine title\"},\"offer\":"
                              "\"A long enough description\",\"post_type_code\":\"offer\",\"tags\":[{\"New\":\"openings\"}]},"
                              "\"location\":{\"coordinates\":{\"latitude\":48.2,\"longitude\":16.37},\"country_code\":\"AT\","
                              "\"region\":\"Wien\",\"city\":\"Wien\"}}");
  // SetUp already inserted this country, so accepting a location there must not add a second row.
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM country WHERE code = 'AT'"), "1");

  // Signed out, nothing is published, and the cookie is renewed all the same.
  auto refused = call(kSubmitWithoutImagePath, "", aos);
  EXPECT_EQ(refused.body, "ServerError|Unauthorized");
  EXPECT_EQ(refused.cookies, (std::vector<std::string>{cookie}));
  auto expired = "__session=" + token({{"sub", "s"}, {"user_id", "user_bob"}}, std::chrono::seconds(-3600));
  // An expired sign-in is named as such, so the page can tell it from a visitor who never signed
  // in.
  EXPECT_EQ(call(kSubmitWithoutImagePath, "", aos + "; " + expired).body, "ServerError|Token has expired");

  // A geocoder that fails leaves the location step with the general code.
  geocoder_stub_.script("/reverse", {Reply::json("{}", 502)});
  // The geo service reports such a failure as RequestFailed; the wizard does not pass that detail
  // on.
  EXPECT_EQ(call(kAcceptPath, location + "47", aos).body, "ServerError|Unexpected");
}

TEST_F(PageServicesPg, TagSuggestionsComeFromTheSessionsCatalogueHobby) {
  // "Endspiele" differs from the wanted tags by language and "endgames" by hobby, so a search that
  // forgets either filter returns one tag too many.
  db_->exec(fmt::format("INSERT INTO u_hobby_tag (id, hobby_id, language_code, name) VALUES"
                        " ('{}', '{}', 'en', 'openings'), ('{}', '{}', 'en', 'Endgame tricks 100%'),"
                        " ('{}', '{}', 'en', 'Endgame basics'), ('{}', '{}', 'de', 'Endspiele'), ('{}', '{}', 'en', 'endgames')",
                        db::Uuid::new_v4().to_string(), kChess, db::Uuid::new_v4().to_string(), kChess,
                        db::Uuid::new_v4().to_string(), kChess, db::Uuid::new_v4().to_string(), kChess,
                        db::Uuid::new_v4().to_string(), kGo));
  // The id is made here, not handed out by the server: a well-formed one in the cookie is taken as
  // it is.
  const std::string id = db::Uuid::new_v4().to_string();
  const std::string aos = "aos=" + id;
  // No session yet: nothing to suggest, and the cookie is renewed all the same.
  auto none = call(kSearchUserHobbyTagsPath, "name_fragment=end&language_code=en", aos);
  EXPECT_EQ(none.body, "[]");
  EXPECT_EQ(none.cookies.size(), 1u);

  // An assertion, because without this hobby in the session the searches below would all come back
  // empty.
  ASSERT_EQ(call(kAcceptPath, std::string("command[Hobby][HobbyId]=") + kChess, aos).body, "\"" + id + "\"");
  // Keeps the order of the answer, unlike the sets used for hobbies, so sorting is checked as
  // well.
  auto names = [&](std::string body) {
    auto answer = call(kSearchUserHobbyTagsPath, std::move(body), aos);
    std::vector<std::string> out;
    for (const auto& tag : nlohmann::json::parse(answer.body)) out.push_back(tag["name"]);
    return out;
  };
  // "+END+" decodes to " END ": it is trimmed and matched in any letter case. "basics" comes
  // before "tricks" although it was inserted after it.
  EXPECT_EQ(names("name_fragment=+END+&language_code=+en"), (std::vector<std::string>{"Endgame basics", "Endgame tricks 100%"}));
  // "0%25" decodes to "0%", found at the end of the name: tags match anywhere, not just from their
  // beginning.
  EXPECT_EQ(names("name_fragment=0%25&language_code=en"), (std::vector<std::string>{"Endgame tricks 100%"}));
  EXPECT_EQ(names("name_fragment=Ends&language_code=de"), (std::vector<std::string>{"Endspiele"}));
  // Named, the cookie's post answers as unnamed; a tab left on another post (an older one, an
  // expired one, anything else sent) gets none of the cookie's post's tags.
  EXPECT_EQ(names("name_fragment=basics&language_code=en&session_id=" + id), (std::vector<std::string>{"Endgame basics"}));
  // An empty session_id counts as none given.
  EXPECT_EQ(names("name_fragment=basics&language_code=en&session_id="), (std::vector<std::string>{"Endgame basics"}));
  // These are a well-formed id of another post, the word that asks for a new post, a zero byte
  // with a quote, and the right id with one character too many, which a comparison by prefix would
  // let through. Each gets a normal empty answer, not an error.
  for (const std::string other : {db::Uuid::new_v4().to_string(), std::string("new"), std::string("%00'"), id + "x"}) {
    auto answer = call(kSearchUserHobbyTagsPath, "name_fragment=end&language_code=en&session_id=" + other, aos);
    EXPECT_EQ(answer.status, 200u) << other;
    EXPECT_EQ(answer.body, "[]") << other;
  }

  // Replaces the catalogue hobby in the same session with one the visitor typed. Such a hobby has
  // no catalogue tags, so the search that found two names before now finds none.
  ASSERT_EQ(call(kAcceptPath, "command[Hobby][OwnHobby][hobby]=Chess variants&command[Hobby][OwnHobby][language_code]=en", aos).body,
            "\"" + id + "\"");
  EXPECT_EQ(call(kSearchUserHobbyTagsPath, "name_fragment=end&language_code=en", aos).body, "[]");
}

}  // namespace
}  // namespace zv::server_functions
