// The newer front end's wizard from first step to submit, through the route table of
// "App server" with the application state start-up builds, against PostgreSQL, s3rver and a
// geocoder stub: the picture lands in the store, the post in `jobs`.

#include "lib/http_client/loopback_server.hpp"
#include "src/add_offer/image_fixtures.hpp"
#include "src/add_offer/image_processing.hpp"
#include "src/auth/testing/test_keys.hpp"
#include "src/auth/token_signing.hpp"
#include "src/app/servers/app_router.hpp"
#include "src/app/state/app_state.hpp"
#include "src/app/state/testing.hpp"
#include "src/server_functions/frame.hpp"
#include "tests/s3/s3rver.hpp"
#include "tests/support/pg_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>

namespace zv::server_functions {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using http_client::testing::LoopbackServer;
using http_client::testing::Reply;

constexpr std::string_view kBucket = "unverified-offer-images";
constexpr const char* kChess = "11111111-1111-4111-8111-111111111111";

class SubmitServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* modules = std::getenv("ZV_NODE_MODULES");
    if (std::getenv("ZV_PG_HOST") == nullptr || modules == nullptr) GTEST_SKIP() << "needs PostgreSQL and s3rver";
    s3rver_ = s3::testing::S3rver::start(modules);
    ASSERT_TRUE(s3rver_) << "s3rver did not start";
    db_.emplace(std::move(*pg_test::TestDatabase::create()));
    db_->exec(fmt::format("INSERT INTO hobby (id) VALUES ('{0}');"
                          "INSERT INTO hobby_translation (hobby_id, language_code, name) VALUES ('{0}', 'en', 'chess');"
                          "INSERT INTO post_type (code) VALUES ('lesson')",
                          kChess));
    dir_ = fs::temp_directory_path() / ("zv_submit_server_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    auto config = zv::testing::offline_state_config(dir_);
    config->database_config = db_->config();
    config->available_languages_config = {"en"};
    config->clerk_config.public_key = key().public_spki;
    config->mapsco_config = {geocoder_.base_url(), "zelvora-submit-test", "k"};
    config->s3_config.endpoint = s3rver_->endpoint();
    config->s3_config.unverified_offer_images_bucket = std::string(kBucket);
    config->s3_config.force_path_style = true;
    config->s3_config.access_key_id = config->s3_config.secret_access_key = "S3RVER";
    config->add_offer_session_config.ttl_minutes = 60;
    config->server_config.request_size_limit = 1;
    auto [sender, receiver] = WriteBackQueue::create(4);  // no writer: every update writes at once
    auto state = build_server_state(config, io_.get_executor(), std::move(sender));
    ASSERT_TRUE(state) << state.error().display();
    state_.emplace(std::move(*state));
    servers::AppServerState app{build_app_state(*state_, *config), {}, 1024 * 1024};
    app.site.site_root = (dir_ / "site").string();
    handler_ = servers::build_app_router(app, state_->pool);
    // A second process on the same database: its own pool, session store and claims.
    auto [other_sender, other_receiver] = WriteBackQueue::create(4);
    auto other = build_server_state(config, io_.get_executor(), std::move(other_sender));
    ASSERT_TRUE(other) << other.error().display();
    other_state_.emplace(std::move(*other));
    servers::AppServerState other_app{build_app_state(*other_state_, *config), {}, 1024 * 1024};
    other_app.site.site_root = app.site.site_root;
    other_handler_ = servers::build_app_router(other_app, other_state_->pool);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  static const auth::testing::RsaTestKey& key() {
    static const auto k = auth::testing::make_rsa_test_key();
    return k;
  }
  static std::string signed_in(std::string user) {
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                         (std::chrono::system_clock::now() + std::chrono::minutes(5)).time_since_epoch())
                         .count();
    return "__session=" + *auth::sign_rs256_token(key().private_pkcs8, {{"sub", user}, {"user_id", user}, {"exp", exp}});
  }

  http::Response send(std::string_view path, std::string body, std::string cookie, std::string content_type = {},
                      bool chunked = false) {
    http::Request r(http::Method::post, path, std::move(body));
    r.set_header("cookie", cookie);
    if (!content_type.empty()) r.set_header("content-type", content_type);
    if (chunked) {
      r.head().erase(http::Field::content_length);
      r.set_header("transfer-encoding", "chunked");
    }
    return pg_test::block_on(io_, handler_(r));
  }
  std::string call(std::string_view path, std::string body, std::string cookie, std::string content_type = {}) {
    return send(path, std::move(body), std::move(cookie), std::move(content_type)).body();
  }

  static std::vector<std::string> cookies(const http::Response& response) {
    std::vector<std::string> out;
    for (const auto& field : response) {
      if (field.name() == http::Field::set_cookie) out.emplace_back(field.value());
    }
    return out;
  }
  static std::string multipart(const std::string& picture, const std::string& after = "ignored") {
    return "--b\r\nContent-Disposition: form-data; name=\"image\"; filename=\"p.webp\"\r\n"
           "Content-Type: image/webp\r\n\r\n" + picture + "\r\n"
           "--b\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\n" + after + "\r\n--b--\r\n";
  }
  static std::string webp(std::uint32_t width, std::uint32_t height) {
    return add_offer::encode_webp_lossless(add_offer::fixtures::pattern(width, height, add_offer::PixelLayout::Rgb8)).value();
  }

  // A session with every step answered, each answer naming the id it went under.
  std::string finished_session(const std::string& user) {
    const std::string id = db::Uuid::new_v4().to_string();
    const std::string cookie = "aos=" + id + "; " + user;
    const std::string accepted = "\"" + id + "\"";
    EXPECT_EQ(call(kAcceptPath, std::string("command[Hobby][HobbyId]=") + kChess, cookie), accepted);
    EXPECT_EQ(call(kAcceptPath, std::string(kDescribe), cookie), accepted);
    EXPECT_EQ(call(kAcceptPath, std::string(kLocation), cookie), accepted);
    return cookie;
  }
  static constexpr std::string_view kDescribe =
      "command[Describe][title_or_parent][Title]=Evening+chess&command[Describe][offer]=Weekly+games+for+all"
      "&command[Describe][post_type_code]=lesson";
  static constexpr std::string_view kLocation =
      "command[Location][coordinates][latitude]=52.52&command[Location][coordinates][longitude]=13.405"
      "&command[Location][language_code]=de";

  // A submit's answer: the session as published, whether this call published it, whether its
  // picture went out.
  struct Outcome {
    std::string session;
    bool now = false;
    bool image = false;
  };
  static Outcome outcome(const std::string& body) {
    auto json = nlohmann::ordered_json::parse(body, nullptr, false);
    if (!json.is_object() || !json.contains("session")) return {"unreadable: " + body};
    return {json["session"].dump(), json["now"].get<bool>(), json["image"].get<bool>()};
  }

  std::string scalar(std::string_view sql) { return db_->scalar(sql); }

  // The requests started together, every other one through the second process; their bodies.
  std::vector<std::string> together(std::string_view path, const std::string& body, const std::string& cookie,
                                    const std::string& content_type, int n) {
    std::vector<std::string> bodies(n);
    std::vector<http::Request> requests;
    for (int i = 0; i < n; ++i) {
      requests.emplace_back(http::Method::post, path, body);
      requests.back().set_header("cookie", cookie);
      if (!content_type.empty()) requests.back().set_header("content-type", content_type);
    }
    for (int i = 0; i < n; ++i) {
      http::Handler& handler = i % 2 == 1 ? other_handler_ : handler_;
      asio::co_spawn(io_, handler(requests[i]), [&bodies, i](std::exception_ptr e, http::Response answer) {
        bodies[i] = e ? "thrown" : answer.body();
      });
    }
    io_.restart();
    io_.run();
    return bodies;
  }

  LoopbackServer geocoder_{[](const auto&) {
    return Reply::json(R"({"address":{"city":"Berlin","county":"Mitte","country":"Deutschland","country_code":"de"}})");
  }};
  std::unique_ptr<s3::testing::S3rver> s3rver_;
  std::optional<pg_test::TestDatabase> db_;
  fs::path dir_;
  asio::io_context io_;
  std::optional<ServerState> state_;
  http::Handler handler_;
  std::optional<ServerState> other_state_;
  http::Handler other_handler_;
};

TEST_F(SubmitServerTest, SubmitStoresThePictureAndQueuesOneJob) {
  const auto ann = signed_in("user_ann");
  const auto cookie = finished_session(ann);
  const std::string picture = webp(32, 18);
  const std::string body = multipart(picture);
  auto done = send(kSubmitPath, body, cookie, "multipart/form-data; boundary=b");
  const auto published = outcome(done.body());
  EXPECT_TRUE(published.session.starts_with(R"({"hobby":{"HobbyId":")")) << done.body();
  EXPECT_NE(published.session.find("Evening chess"), std::string::npos) << done.body();
  EXPECT_TRUE(published.now && published.image) << done.body();
  // The cookie keeps the published id: a lookup after a lost answer still finds the post.
  ASSERT_EQ(cookies(done).size(), 1u);
  EXPECT_TRUE(cookies(done)[0].starts_with(cookie.substr(0, cookie.find(';')) + ";")) << cookies(done)[0];
  ASSERT_EQ(scalar("SELECT count(*) FROM jobs"), "1");
  const auto key = scalar("SELECT payload->>'image_file_name' FROM jobs");
  EXPECT_EQ(scalar("SELECT payload->>'image_content_type' FROM jobs"), "image/webp");
  EXPECT_TRUE(key.starts_with(scalar("SELECT id::text FROM \"user\" WHERE provider_user_id = 'user_ann'"))) << key;
  auto stored = pg_test::block_on(io_, state_->object_store->get_object(std::string(kBucket), key));
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(stored->body, picture);
  // A client that kept the cookie anyway is answered with the post that went out, as an
  // earlier one's and without its picture, and nothing more is stored or queued.
  EXPECT_EQ(call(kGetAddOfferSessionPath, "", cookie), "{\"Published\":" + published.session + "}");
  const auto again = outcome(call(kSubmitPath, body, cookie, "multipart/form-data; boundary=b"));
  EXPECT_EQ(again.session, published.session);
  EXPECT_FALSE(again.now || again.image);
  EXPECT_EQ(scalar("SELECT count(*) FROM jobs"), "1");
  EXPECT_EQ(s3rver_->stored_objects(kBucket), 1u);
}

// The bytes are checked after the sign-in and before anything is stored: the session stays for
// another try and its cookie is renewed, not cleared.
TEST_F(SubmitServerTest, PicturesThatAreNotSixteenByNineWebpAreRefusedUnstored) {
  const auto cat = signed_in("user_cat");
  const auto cookie = finished_session(cat);
  for (const std::string& picture : {std::string("RIFF\x10\0\0\0WEBPVP8 not decoded here", 32), webp(32, 24),
                                     add_offer::fixtures::webp_header(16000, 9000)}) {
    auto refused = send(kSubmitPath, multipart(picture), cookie, "multipart/form-data; boundary=b");
    EXPECT_EQ(refused.body(), "ServerError|UnsupportedFormatOrAspectRatio") << picture.size();
    ASSERT_EQ(cookies(refused).size(), 1u);
    EXPECT_NE(cookies(refused)[0].find("Max-Age=3600"), std::string::npos);
  }
  const std::string signed_out = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(call(kSubmitPath, multipart(webp(32, 24)), signed_out, "multipart/form-data; boundary=b"),
            "ServerError|Unauthorized");
  EXPECT_EQ(scalar("SELECT count(*) FROM jobs"), "0");
  EXPECT_NE(call(kGetAddOfferSessionPath, "", cookie), "null");
  EXPECT_EQ(s3rver_->stored_files(kBucket), 0u);
}

// Without a declared length the limit (1 MiB here) is found while reading: 413 whether the cut
// falls inside the picture or after it, and nothing is stored or queued.
TEST_F(SubmitServerTest, ChunkedBodiesOverTheLimitAre413) {
  const auto dan = signed_in("user_dan");
  const auto cookie = finished_session(dan);
  const std::string megabyte(1024 * 1024, 'x');
  for (const std::string& body : {multipart(webp(32, 18) + megabyte), multipart(webp(32, 18), megabyte)}) {
    auto refused = send(kSubmitPath, body, cookie, "multipart/form-data; boundary=b", true);
    EXPECT_EQ(refused.result(), http::Status::payload_too_large) << refused.body();
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM jobs"), "0");
  EXPECT_EQ(s3rver_->stored_files(kBucket), 0u);
  EXPECT_NE(send(kSubmitPath, multipart(webp(32, 18)), cookie, "multipart/form-data; boundary=b", true).body().find("Evening chess"),
            std::string::npos);
  EXPECT_EQ(scalar("SELECT count(*) FROM jobs"), "1");
}

TEST_F(SubmitServerTest, SubmitWithoutImageQueuesAJobWithoutPicture) {
  const auto bob = signed_in("user_bob");
  const auto cookie = finished_session(bob);
  auto done = send(kSubmitWithoutImagePath, "", cookie);
  EXPECT_NE(done.body().find("Evening chess"), std::string::npos) << done.body();
  ASSERT_EQ(scalar("SELECT count(*) FROM jobs"), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM jobs WHERE payload ? 'image_file_name' AND payload->>'image_file_name' IS NOT NULL"),
            "0");
  EXPECT_EQ(scalar("SELECT payload->'step_session'->'step2_data'->'title_or_parent'->>'Title' FROM jobs"), "Evening chess");

  // A session with only its hobby is incomplete; signed out nothing is asked of the session.
  const std::string partial = "aos=" + db::Uuid::new_v4().to_string() + "; " + bob;
  ASSERT_EQ(call(kAcceptPath, std::string("command[Hobby][HobbyId]=") + kChess, partial), "\"" + partial.substr(4, 36) + "\"");
  EXPECT_EQ(call(kSubmitWithoutImagePath, "", partial), "ServerError|SessionIncomplete");
  EXPECT_EQ(call(kSubmitWithoutImagePath, "", partial.substr(0, partial.find(';'))), "ServerError|Unauthorized");
  EXPECT_EQ(scalar("SELECT count(*) FROM jobs"), "1");
}

// Submissions of one session started together, every other one through a second process on
// the same database, with and without a picture: one job, at most one stored picture, the same
// session for all of them and for a replay after them, and only one of them told it published
// the post (and, on the picture's road, that its picture went out).
TEST_F(SubmitServerTest, SubmissionsStartedTogetherPublishOnce) {
  const auto eve = signed_in("user_eve");
  struct Road {
    std::string_view path;
    std::string body;
    std::string content_type;
    std::size_t pictures;
  };
  const std::vector<Road> roads{{kSubmitPath, multipart(webp(32, 18)), "multipart/form-data; boundary=b", 1},
                                {kSubmitWithoutImagePath, "", "", 0}};
  for (const auto& road : roads) {
    SCOPED_TRACE(road.path);
    const auto cookie = finished_session(eve);
    const std::string id = cookie.substr(4, 36);
    const std::size_t pictures_before = s3rver_->stored_objects(kBucket);
    auto answers = together(road.path, road.body, cookie, road.content_type, 6);
    answers.push_back(call(road.path, road.body, cookie, road.content_type));
    const auto first = outcome(answers.front());
    int now = 0;
    for (const auto& answer : answers) {
      const auto each = outcome(answer);
      EXPECT_EQ(each.session, first.session);
      EXPECT_EQ(each.image, each.now && road.pictures == 1) << answer;
      now += each.now ? 1 : 0;
    }
    EXPECT_EQ(now, 1);
    EXPECT_FALSE(outcome(answers.back()).now);
    EXPECT_NE(first.session.find("Evening chess"), std::string::npos) << answers.front();
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM jobs WHERE payload->>'job_id' = '{}'", id)), "1");
    EXPECT_EQ(s3rver_->stored_objects(kBucket), pictures_before + road.pictures);
  }
}

// What went out is shown to its author alone: a stranger who names its id (signed in or not,
// with the id as a parameter or in the cookie) hears of no session, and submitting under it
// answers SessionMissing, storing and queueing nothing.
TEST_F(SubmitServerTest, APublishedPostIsShownOnlyToItsAuthor) {
  const auto hal = signed_in("user_hal");
  const auto cookie = finished_session(hal);
  const std::string id = cookie.substr(4, 36);
  auto done = send(kSubmitWithoutImagePath, "", cookie);
  ASSERT_NE(done.body().find("Evening chess"), std::string::npos) << done.body();
  const std::string published = "{\"Published\":" + outcome(done.body()).session + "}";
  const auto ivy = signed_in("user_ivy");
  struct Lookup {
    std::string_view who;
    std::string body;
    std::string cookie;
    std::string answer;
  };
  const Lookup lookups[] = {
      {"the author by id", "session_id=" + id, hal, published},
      {"the author by cookie", "", cookie, published},
      {"a stranger by id", "session_id=" + id, "", "null"},
      {"a signed-in stranger by id", "session_id=" + id, ivy, "null"},
      {"a signed-in stranger by cookie", "", "aos=" + id + "; " + ivy, "null"},
      {"the cookie alone", "", "aos=" + id, "null"},
  };
  for (const auto& lookup : lookups) EXPECT_EQ(call(kGetAddOfferSessionPath, lookup.body, lookup.cookie), lookup.answer) << lookup.who;
  EXPECT_EQ(call(kSubmitWithoutImagePath, "", "aos=" + id + "; " + ivy), "ServerError|SessionMissing");
  EXPECT_EQ(scalar("SELECT count(*) FROM jobs"), "1");
}

// A submission that fails after its picture was stored deletes the picture: no job names it.
TEST_F(SubmitServerTest, AFailedSubmissionLeavesNoPicture) {
  const auto jo = signed_in("user_jo");
  const auto cookie = finished_session(jo);
  const std::string body = multipart(webp(32, 18));
  const std::size_t before = s3rver_->stored_objects(kBucket);
  db_->exec("ALTER TABLE jobs RENAME TO jobs_away");
  EXPECT_EQ(call(kSubmitPath, body, cookie, "multipart/form-data; boundary=b"), "ServerError|Unexpected");
  EXPECT_EQ(s3rver_->stored_objects(kBucket), before);
  db_->exec("ALTER TABLE jobs_away RENAME TO jobs");
  EXPECT_NE(call(kSubmitPath, body, cookie, "multipart/form-data; boundary=b").find("Evening chess"), std::string::npos);
  EXPECT_EQ(s3rver_->stored_objects(kBucket), before + 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM jobs"), "1");
}

// After a post went out the cookie keeps its id (a reload while the answer is lost still finds
// the post): a later step's answer under it is "Published", the first step of the next post
// moves it to a new id, and a lookup names the published post by its id, with or without the
// cookie; an id never published answers null.
TEST_F(SubmitServerTest, APostAfterAPublishedOneGoesUnderANewId) {
  const auto fay = signed_in("user_fay");
  const auto first = finished_session(fay);
  const std::string first_id = first.substr(4, 36);
  auto done = send(kSubmitWithoutImagePath, "", first);
  const std::string published = outcome(done.body()).session;
  ASSERT_NE(published.find("Evening chess"), std::string::npos) << done.body();
  ASSERT_EQ(cookies(done).size(), 1u);
  EXPECT_TRUE(cookies(done)[0].starts_with("aos=" + first_id + ";")) << cookies(done)[0];
  EXPECT_EQ(call(kAcceptPath,
                 "command[Describe][title_or_parent][Title]=Late+chess&command[Describe][offer]=Weekly+games+for+all"
                 "&command[Describe][post_type_code]=lesson",
                 first),
            "ServerError|Published");
  EXPECT_EQ(call(kGetAddOfferSessionPath, "", first), "{\"Published\":" + published + "}");
  EXPECT_EQ(call(kGetAddOfferSessionPath, "session_id=" + first_id, fay), "{\"Published\":" + published + "}");
  EXPECT_EQ(call(kGetAddOfferSessionPath, "session_id=" + db::Uuid::new_v4().to_string(), fay), "null");

  auto started = send(kAcceptPath, std::string("command[Hobby][HobbyId]=") + kChess, first);
  const auto set = cookies(started);
  ASSERT_EQ(set.size(), 1u);
  const std::string second_id = set[0].substr(4, 36);
  ASSERT_EQ(started.body(), "\"" + second_id + "\"");
  EXPECT_NE(second_id, first_id);
  EXPECT_TRUE(db::Uuid::parse(second_id)) << set[0];
  const std::string second = "aos=" + second_id + "; " + fay;
  ASSERT_EQ(call(kAcceptPath,
                 "command[Describe][title_or_parent][Title]=Second+chess&command[Describe][offer]=Weekly+games+for+all"
                 "&command[Describe][post_type_code]=lesson",
                 second),
            "\"" + second_id + "\"");
  ASSERT_EQ(call(kAcceptPath, std::string(kLocation), second), "\"" + second_id + "\"");
  EXPECT_NE(call(kSubmitWithoutImagePath, "", second).find("Second chess"), std::string::npos);
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM jobs WHERE payload->>'job_id' = '{}'", first_id)), "1");
  EXPECT_EQ(scalar(fmt::format("SELECT payload->'step_session'->'step2_data'->'title_or_parent'->>'Title' FROM jobs "
                               "WHERE payload->>'job_id' = '{}'",
                               second_id)),
            "Second chess");
}

// Tabs of one browser share the cookie but each sends the id its answers belong to. Tab A
// publishes post 1 and starts post 2; tab B, still on post 1, is told post 1 went out (its
// late picture stored nowhere) and never writes into post 2; an id the cookie never held is
// refused, and so is one whose cookie expired.
TEST_F(SubmitServerTest, EachTabWritesOnlyIntoThePostItNames) {
  const auto gil = signed_in("user_gil");
  const auto post1 = finished_session(gil);
  const std::string x = post1.substr(4, 36);
  const std::string multipart_type = "multipart/form-data; boundary=b";
  const auto a_done = outcome(call(kSubmitWithoutImagePath, "session_id=" + x, post1));
  ASSERT_TRUE(a_done.now) << a_done.session;

  // A's "Create another post": a new session even while the cookie holds the published id.
  auto started = send(kAcceptPath, "session_id=new&command[Hobby][HobbyId]=" + std::string(kChess), post1);
  const std::string y = started.body().substr(1, 36);
  ASSERT_NE(y, x);
  ASSERT_EQ(cookies(started).size(), 1u);
  EXPECT_TRUE(cookies(started)[0].starts_with("aos=" + y + ";")) << cookies(started)[0];
  const std::string jar = "aos=" + y + "; " + gil;  // both tabs send this cookie now

  // B, on post 1: every answer and submit ends on post 1, which stays as published.
  EXPECT_EQ(call(kAcceptPath, "session_id=" + x + "&" + std::string(kDescribe), jar), "ServerError|Published");
  EXPECT_EQ(call(kAcceptPath, "session_id=" + x + "&command[Hobby][HobbyId]=" + std::string(kChess), jar),
            "ServerError|Published");
  const std::string with_id = "--b\r\nContent-Disposition: form-data; name=\"session_id\"\r\n\r\n" + x + "\r\n" +
                              multipart(webp(32, 18));
  EXPECT_EQ(call(kSubmitPath, with_id, jar, multipart_type), "ServerError|Published");
  EXPECT_EQ(call(kSubmitWithoutImagePath, "session_id=" + x, jar), "ServerError|Published");
  EXPECT_EQ(s3rver_->stored_objects(kBucket), 0u);
  // The page then looks its post up by its id.
  EXPECT_EQ(call(kGetAddOfferSessionPath, "session_id=" + x, jar), "{\"Published\":" + a_done.session + "}");
  // Post 2 holds only A's hobby: B's answers went nowhere.
  EXPECT_EQ(call(kGetAddOfferSessionPath, "", jar),
            std::string(R"({"hobby":{"HobbyId":")") + kChess + R"("},"describe":null,"location":null})");

  // An id this cookie does not hold and that was never published is refused, the same for the
  // describe step and a submit: moved while the cookie holds another post; missing without a
  // cookie (it expired), and again under the empty one that refusal set.
  const std::string stranger = db::Uuid::new_v4().to_string();
  EXPECT_EQ(call(kAcceptPath, "session_id=" + stranger + "&" + std::string(kDescribe), jar), "ServerError|SessionMoved");
  EXPECT_EQ(call(kSubmitWithoutImagePath, "session_id=" + stranger, jar), "ServerError|SessionMoved");
  auto expired = send(kAcceptPath, "session_id=" + y + "&" + std::string(kLocation), gil);
  EXPECT_EQ(expired.body(), "ServerError|SessionMissing");
  ASSERT_EQ(cookies(expired).size(), 1u);
  const std::string fresh = cookies(expired)[0].substr(0, cookies(expired)[0].find(';')) + "; " + gil;
  EXPECT_EQ(call(kSubmitWithoutImagePath, "session_id=" + y, fresh), "ServerError|SessionMissing");
  EXPECT_EQ(call(kAcceptPath, "session_id=new&" + std::string(kDescribe), jar), "ServerError|IncorrectData");

  // A third tab's new post goes under a new id of its own, leaving post 2 as it was.
  auto third = send(kAcceptPath, "session_id=new&command[Hobby][OwnHobby][hobby]=Knots&command[Hobby][OwnHobby][language_code]=en", jar);
  const std::string w = third.body().substr(1, 36);
  EXPECT_NE(w, y);
  EXPECT_NE(w, x);
  EXPECT_EQ(call(kGetAddOfferSessionPath, "", jar),
            std::string(R"({"hobby":{"HobbyId":")") + kChess + R"("},"describe":null,"location":null})");

  // A finishes post 2 under its own id.
  EXPECT_EQ(call(kAcceptPath, "session_id=" + y + "&" + std::string(kDescribe), jar), "\"" + y + "\"");
  EXPECT_EQ(call(kAcceptPath, "session_id=" + y + "&" + std::string(kLocation), jar), "\"" + y + "\"");
  const auto a_second = outcome(call(kSubmitWithoutImagePath, "session_id=" + y, jar));
  EXPECT_TRUE(a_second.now);
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM jobs WHERE payload->>'job_id' = '{}'", x)), "1");
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM jobs WHERE payload->>'job_id' = '{}'", y)), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM jobs"), "2");
}

}  // namespace
}  // namespace zv::server_functions
