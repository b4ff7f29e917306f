// The classic wizard's four steps over HTTP, through the router state and layers of "Server",
// against PostgreSQL and s3rver: the picture lands in the store, the post in `jobs`.

#include "lib/http/server.hpp"
#include "lib/http_client/http_client.hpp"
#include "lib/http_client/loopback_server.hpp"
#include "src/add_offer/image_fixtures.hpp"
#include "src/add_offer/step4.hpp"
#include "src/add_offer/step_handler.hpp"
#include "src/auth/layers.hpp"
#include "src/auth/testing/test_keys.hpp"
#include "src/auth/token_signing.hpp"
#include "src/core/html_page/html_page.hpp"
#include "src/core/request_context/layers.hpp"
#include "src/core/servers/server_router.hpp"
#include "src/core/state/testing.hpp"
#include "src/core/telemetry/http_trace.hpp"
#include "tests/s3/s3rver.hpp"
#include "tests/support/pg_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <webp/decode.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

namespace zv::add_offer {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http_client::testing::LoopbackServer;
using http_client::testing::Reply;

constexpr std::string_view kBucket = "unverified-offer-images";

struct Part {
  std::string name;
  std::string value;
  std::optional<std::string> content_type = std::nullopt;
  std::string file_name = {};
};

std::string multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.content_type) body += "; filename=\"" + p.file_name + "\"\r\nContent-Type: " + *p.content_type;
    body += "\r\n\r\n" + p.value + "\r\n";
  }
  return body + "--XyZ--\r\n";
}

// A 64 x 36 picture with a different colour in every pixel.
std::string picture_png() {
  Raster raster{64, 36, PixelLayout::Rgb8, {}};
  for (std::uint32_t y = 0; y < raster.height; ++y)
    for (std::uint32_t x = 0; x < raster.width; ++x)
      for (std::uint8_t c : {std::uint8_t(x * 4), std::uint8_t(y * 7), std::uint8_t(x ^ y)}) raster.pixels.push_back(c);
  return fixtures::write_png(raster);
}

std::vector<Part> picture_parts(std::string bytes, std::string crop_w = "32", std::string crop_h = "18",
                                std::string file_name = "a.png") {
  return {{"image_file", std::move(bytes), "image/png", std::move(file_name)},
          {"crop_x", "8"},
          {"crop_y", "4"},
          {"crop_width", std::move(crop_w)},
          {"crop_height", std::move(crop_h)}};
}

struct Running {
  std::unique_ptr<http::Server> server;
  std::string base;
};

class Step4ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* modules = std::getenv("ZV_NODE_MODULES");
    if (std::getenv("ZV_PG_HOST") == nullptr || modules == nullptr) return;
    s3rver_ = s3::testing::S3rver::start(modules).release();
    if (s3rver_ == nullptr) throw std::runtime_error("s3rver did not start");
    db_ = new pg_test::TestDatabase(std::move(*pg_test::TestDatabase::create()));
    db_->exec("INSERT INTO post_type (code) VALUES ('lesson')");
    key_ = new auth::testing::RsaTestKey(auth::testing::make_rsa_test_key());
    geocoder_ = new LoopbackServer([](const auto&) {
      return Reply::json(R"({"address":{"city":"Berlin","county":"Mitte","country":"Deutschland","country_code":"de"}})");
    });

    dir_ = fs::temp_directory_path() / ("zv_step4_server_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    auto config = zv::testing::offline_state_config(dir_);
    config->database_config = db_->config();
    config->available_languages_config = {"en", "es"};
    config->clerk_config.token_cookie = "__session";
    config->clerk_config.public_key = key_->public_spki;
    config->mapsco_config = {geocoder_->base_url(), "zelvora-step4-test", "k"};
    config->s3_config.endpoint = s3rver_->endpoint();
    config->s3_config.unverified_offer_images_bucket = std::string(kBucket);
    config->s3_config.force_path_style = true;
    config->s3_config.access_key_id = config->s3_config.secret_access_key = "S3RVER";  // s3rver's own pair
    config->asset_config.aspect_ratio = 16.0 / 9.0;
    config->add_offer_session_config.ttl_minutes = 60;
    config_ = config;

    io_ = new asio::io_context();
    blocking_ = new asio::thread_pool(3);
    auto [sender, receiver] = WriteBackQueue::create(4);  // no writer: every update writes at once
    auto state = build_server_state(config, io_->get_executor(), blocking_->get_executor(), std::move(sender));
    if (!state) throw std::runtime_error(state.error().display());
    state_ = new ServerState(std::move(*state));
    main_ = new Running(serve(servers::classic_step4_handler(*state_, *blocking_)));

    // The same step 4 with the object store where nothing listens (one attempt, no waiting).
    auto down = s3::Client::create({.endpoint = "http://127.0.0.1:1", .region = "us-east-1",
                                    .credentials = {.access_key_id = "test-key", .secret_access_key = "test-secret"},
                                    .force_path_style = true},
                                   {.blocking = blocking_->get_executor(), .retry = s3::RetryPolicy{.max_attempts = 1}});
    if (!down) throw std::runtime_error(down.error().display());
    store_down_ = new Running(serve(classic_step4(
        {.config = config,
         .users = state_->user_repository,
         .images = std::make_shared<const Step4ImageProcessor>(*blocking_, 2),
         .publish = {.sessions = state_->add_offer_session_repository,
                     .object_store = std::make_shared<const s3::Client>(std::move(*down)),
                     .config = config,
                     .jobs = state_->jobs_repository}})));

    io_thread_ = new std::thread([] {
      auto guard = asio::make_work_guard(*io_);
      io_->run();
    });
    client_ = new http_client::Client({.limits = {.connect_timeout = 5s, .total_timeout = 60s}});
  }

  // The wizard posts as "Server" mounts them, with stand-ins for the pages' step fragments.
  static Running serve(http::Handler step4) {
    StepFragments fragments{[](const auto&, std::string_view, const auto&) -> asio::awaitable<http::Response> {
                              co_return html_page_response("describe");
                            },
                            [](const auto&, std::string_view, const auto&) { return html_page_response("location"); }};
    http::Router wizard;
    wizard.post("/{lang}/add-offer.html",
                add_offer_step_post({config_, state_->add_offer_session_repository, state_->hobby_repository,
                                     state_->listing_repository, state_->post_type_repository,
                                     state_->country_repository, state_->geocoder, state_->user_repository,
                                     std::move(fragments), std::move(step4)}));
    wizard.layer(request_context::htmx_request_info());
    wizard.layer(auth::optional_user_claims(config_));
    wizard.layers(servers::request_context_layers(*state_));
    auto handler = http::with_layers(std::move(wizard).into_handler(), {telemetry::http_trace_layer()});
    auto server = http::Server::bind(io_->get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, std::move(handler));
    if (!server) throw std::runtime_error(server.error().message);
    (*server)->start();
    const auto port = (*server)->local_endpoint().port();
    return {std::move(*server), fmt::format("http://127.0.0.1:{}", port)};
  }

  static void TearDownTestSuite() {
    if (io_ == nullptr) return;
    main_->server->stop();
    store_down_->server->stop();
    io_->stop();
    io_thread_->join();
    delete client_;
    delete main_;
    delete store_down_;
    delete state_;
    delete io_thread_;
    blocking_->join();
    delete blocking_;
    delete io_;
    delete geocoder_;
    delete key_;
    delete db_;
    delete s3rver_;
    fs::remove_all(dir_);
  }

  void SetUp() override {
    if (io_ == nullptr) GTEST_SKIP() << "ZV_PG_HOST or ZV_NODE_MODULES is not set";
    db_->exec("DELETE FROM jobs; DELETE FROM add_offer_sessions");
  }

  struct Sent {
    std::string step;
    std::vector<Part> parts;
    std::optional<std::string> session;
    std::optional<std::string> token;
    bool htmx = true;
    const Running* to = nullptr;
  };

  static http_client::Response post(const Sent& sent) {
    http_client::Headers headers{{"Content-Type", "multipart/form-data; boundary=XyZ"}};
    if (sent.htmx) headers.emplace_back("HX-Request", "true");
    std::string cookie;
    if (sent.session) cookie += "aos=" + *sent.session;
    if (sent.token) cookie += (cookie.empty() ? "" : "; ") + std::string("__session=") + *sent.token;
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    const Running& to = sent.to ? *sent.to : *main_;
    auto result = client_->perform(
        {"POST", to.base + "/en/add-offer.html?step=" + sent.step, std::move(headers), multipart(sent.parts)});
    if (!result) throw std::runtime_error(result.error().display());
    return std::move(*result);
  }

  static std::string token(std::string_view user = "user_step4") {
    const auto exp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        300;
    return *auth::sign_rs256_token(key_->private_pkcs8, {{"sub", user}, {"user_id", user}, {"exp", exp}});
  }

  // Steps 1 to 3 (or the ones asked for); the session id from step 1's cookie.
  static std::string session(bool describe = true, bool locate = true, std::string title = "A chess evening") {
    auto step1 = post({.step = "step1", .parts = {{"hobby_id", ""}, {"own_hobby", "Chess"}}});
    EXPECT_EQ(step1.status, 200);
    std::smatch m;
    const std::string cookie(step1.header("set-cookie").value_or(""));
    EXPECT_TRUE(std::regex_search(cookie, m, std::regex("^aos=([0-9a-f-]{36});"))) << cookie;
    const std::string id = m.size() > 1 ? m[1].str() : "";
    if (describe) {
      auto step2 = post({.step = "step2",
                         .parts = {{"title", title}, {"offer", "Bring your own board please"}, {"post_type", "lesson"}},
                         .session = id});
      EXPECT_EQ(step2.status, 200) << step2.body;
    }
    if (locate) {
      auto step3 = post({.step = "step3", .parts = {{"selected_location", "52.52,13.405"}}, .session = id});
      EXPECT_EQ(step3.status, 200) << step3.body;
    }
    return id;
  }

  static std::string user_id(std::string_view provider = "user_step4") {
    return db_->scalar(fmt::format("SELECT id::text FROM \"user\" WHERE provider_user_id = '{}'", provider));
  }
  static std::string t(std::string_view key) { return state_->translators->at("en")->translate(key); }
  static std::string count(std::string_view table) { return db_->scalar(fmt::format("SELECT count(*) FROM {}", table)); }

  static s3::Object object(const std::string& key) {
    auto future = asio::co_spawn(*io_, state_->object_store->get_object(std::string(kBucket), key), asio::use_future);
    auto got = future.get();
    if (!got) throw std::runtime_error(got.error().display());
    return std::move(*got);
  }

  static inline s3::testing::S3rver* s3rver_ = nullptr;
  static inline pg_test::TestDatabase* db_ = nullptr;
  static inline auth::testing::RsaTestKey* key_ = nullptr;
  static inline LoopbackServer* geocoder_ = nullptr;
  static inline fs::path dir_;
  static inline std::shared_ptr<const config::AppConfig> config_;
  static inline asio::io_context* io_ = nullptr;
  static inline asio::thread_pool* blocking_ = nullptr;
  static inline ServerState* state_ = nullptr;
  static inline Running* main_ = nullptr;
  static inline Running* store_down_ = nullptr;
  static inline std::thread* io_thread_ = nullptr;
  static inline http_client::Client* client_ = nullptr;
  static inline std::optional<std::string> signed_in_;
};

TEST_F(Step4ServerTest, SignedInWalkStoresTheCropAndQueuesTheExactPost) {
  log::ScopedCapture capture("info");
  const std::string id = session();
  const std::string png = picture_png();
  auto done = post({.step = "step4", .parts = picture_parts(png), .session = id, .token = token()});
  ASSERT_EQ(done.status, 200) << done.body << fmt::format("{}", fmt::join(capture.sink().messages(), "\n"));
  EXPECT_EQ(done.body, completion_fragment(*state_->translators->at("en")));
  EXPECT_FALSE(done.header("set-cookie"));

  ASSERT_EQ(count("jobs"), "1");
  const std::string key = db_->scalar("SELECT payload->>'image_file_name' FROM jobs");
  const std::string user = user_id();
  EXPECT_TRUE(std::regex_match(key, std::regex(user + "_[A-Za-z0-9]{6}\\.webp"))) << key;
  EXPECT_EQ(key.size(), 48u);
  const std::string expected = fmt::format(
      R"({{"image_content_type":"image/webp","image_file_name":"{}","job_id":"{}","step_session":{{"step1_data":{{"OwnHobby":{{"hobby":"Chess","language_code":"en"}}}},"step2_data":{{"offer":"Bring your own board please","post_type_code":"lesson","tags":[],"title_or_parent":{{"Title":"A chess evening"}}}},"step3_data":{{"city":"Berlin","coordinates":{{"latitude":52.52,"longitude":13.405}},"country_code":"de","region":"Mitte"}}}},"user_id":"{}"}})",
      key, id, user);
  // jsonb keeps no text of its own: both sides in PostgreSQL's text form.
  EXPECT_EQ(db_->scalar("SELECT payload::text FROM jobs"), db_->scalar("SELECT '" + expected + "'::jsonb::text"));
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM jobs WHERE id::text <> '" + id + "'"), "1");  // a fresh row id
  EXPECT_TRUE(std::regex_match(db_->scalar("SELECT trace_context->>'traceparent' FROM jobs"),
                               std::regex("00-[0-9a-f]{32}-[0-9a-f]{16}-0[01]")));

  const s3::Object stored = object(key);
  EXPECT_EQ(stored.content_type.value_or(""), "image/webp");
  int width = 0, height = 0;
  ASSERT_TRUE(WebPGetInfo(reinterpret_cast<const std::uint8_t*>(stored.body.data()), stored.body.size(), &width, &height));
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 18);
  EXPECT_EQ(count("add_offer_sessions"), "0");

  // The session is gone: submitting again is the expired answer, and the cookie is cleared.
  auto again = post({.step = "step4", .parts = {}, .session = id, .token = token()});
  EXPECT_EQ(again.status, 422);
  EXPECT_EQ(again.body, t("error-session-expired-or-invalid"));
  EXPECT_EQ(again.header("set-cookie").value_or(""), "aos=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
  EXPECT_EQ(count("jobs"), "1");
}

TEST_F(Step4ServerTest, WithoutAPictureQueuesNullImageFields) {
  const std::string id = session();
  auto done = post({.step = "step4", .parts = {{"image_file", "", "application/octet-stream"}, {"crop_x", "x"}},
                    .session = id, .token = token()});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(db_->scalar("SELECT (payload->'image_file_name')::text || (payload->'image_content_type')::text FROM jobs"),
            "nullnull");
}

TEST_F(Step4ServerTest, EveryRefusalAnswersAndStoresNothing) {
  const std::string kNotImage =
      "File must be an image. If you opt not to upload an image, please leave this field empty or unselected.";
  std::string gif = "GIF89a";
  gif.append(40, '\0');
  struct Case {
    std::string name;
    std::vector<Part> parts;
    int status;
    std::string body;
    std::optional<std::string> bearer = signed_in_;
    bool htmx = true;
  };
  signed_in_ = token();
  const std::string png = picture_png();
  const std::vector<Case> cases = {
      {"not htmx", picture_parts(png), 403, "", signed_in_, false},
      {"signed out", picture_parts(png), 403, "", std::nullopt},
      {"forged token", picture_parts(png), 403, "", *signed_in_ + "x"},
      {"octet-stream", {{"image_file", png, "application/octet-stream"}}, 422, kNotImage},
      {"no crop height",
       {{"image_file", png, "image/png"}, {"crop_x", "10"}, {"crop_y", "20"}, {"crop_width", "300"}},
       422,
       "crop_height is required when an image is uploaded and must be a valid number."},
      {"crop x ten", {{"image_file", png, "image/png"}, {"crop_x", "ten"}}, 422, "crop_x must be a number."},
      {"gif", picture_parts(gif), 422, t("unsupported-format-or-aspect-ratio")},
      {"aspect", picture_parts(png, "32", "20"), 422, t("unsupported-format-or-aspect-ratio")},
      {"outside", picture_parts(png, "64", "36"), 422, t("unsupported-format-or-aspect-ratio")},
  };
  const std::string id = session();
  for (const auto& c : cases) {
    auto answer = post({.step = "step4", .parts = c.parts, .session = id, .token = c.bearer, .htmx = c.htmx});
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.body) << c.name;
  }
  EXPECT_EQ(count("jobs"), "0");
  EXPECT_EQ(count("add_offer_sessions"), "1");  // a refused form keeps the session

  // No session cookie: the picture is processed, then publication finds nothing.
  auto no_cookie = post({.step = "step4", .parts = picture_parts(png), .token = token()});
  EXPECT_EQ(no_cookie.status, 422);
  EXPECT_EQ(no_cookie.body, t("error-session-expired-or-invalid"));
  EXPECT_EQ(no_cookie.header("set-cookie").value_or(""), "aos=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
  EXPECT_EQ(count("jobs"), "0");
}

TEST_F(Step4ServerTest, IncompleteSessionIsDeletedWithTheWarning) {
  log::ScopedCapture capture("info");
  const std::string id = session(/*describe=*/false);
  auto answer = post({.step = "step4", .parts = {}, .session = id, .token = token()});
  EXPECT_EQ(answer.status, 422);
  EXPECT_EQ(answer.body, t("error-session-expired-or-invalid"));
  EXPECT_EQ(count("add_offer_sessions"), "0");
  EXPECT_EQ(count("jobs"), "0");
  const std::string line = fmt::format(
      "Incomplete session data for step 4. Session ID: {}. Step2 data present: false, Step3 data present: true", id);
  int seen = 0;
  for (const auto& r : capture.sink().records())
    if (r.message == line && r.level == log::Level::warn &&
        (r.target == "server::add_offer::steps::step4" || r.target == "server::next::add_offer::handlers::step4"))
      ++seen;
  EXPECT_EQ(seen, 2);  // the publication's and the step's
}

TEST_F(Step4ServerTest, SyncFailureIsForbidden) {
  db_->exec("ALTER TABLE \"user\" RENAME TO user_away");
  auto answer = post({.step = "step4", .parts = {}, .session = "", .token = token("user_sync_fails")});
  db_->exec("ALTER TABLE user_away RENAME TO \"user\"");
  EXPECT_EQ(answer.status, 403);
  EXPECT_TRUE(answer.body.empty());
}

TEST_F(Step4ServerTest, OversizedUploadIs413AndStoresNothing) {
  const std::string id = session();
  std::string big = picture_png();
  big.append(http::kDefaultBodyLimit, 'x');
  auto answer = post({.step = "step4", .parts = picture_parts(big), .session = id, .token = token()});
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(count("jobs"), "0");
  EXPECT_EQ(count("add_offer_sessions"), "1");
}

TEST_F(Step4ServerTest, ObjectStoreDownQueuesNothingAndKeepsTheSession) {
  log::ScopedCapture capture("info");
  const std::string id = session();
  auto answer =
      post({.step = "step4", .parts = picture_parts(picture_png()), .session = id, .token = token(), .to = store_down_});
  EXPECT_EQ(answer.status, 422);
  EXPECT_EQ(answer.body, t("unexpected-error-occurred-please-try-again"));
  EXPECT_EQ(count("jobs"), "0");
  EXPECT_EQ(count("add_offer_sessions"), "1");
  const std::regex line(fmt::format(R"(S3 upload failed for session_id {}: UploadFailed \{{ bucket: "{}", key: "{}_[A-Za-z0-9]{{6}}\.webp", source: .+ \}})",
                                    id, kBucket, user_id()));
  int seen = 0;
  for (const auto& r : capture.sink().records()) {
    if (std::regex_match(r.message, line) && r.level == log::Level::error) ++seen;
    EXPECT_EQ(r.message.find("test-secret"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("Signature="), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("127.0.0.1:1/"), std::string::npos) << r.message;
  }
  EXPECT_EQ(seen, 1);

  // The kept session publishes once the store is back.
  auto retried = post({.step = "step4", .parts = picture_parts(picture_png()), .session = id, .token = token()});
  EXPECT_EQ(retried.status, 200) << retried.body;
  EXPECT_EQ(count("jobs"), "1");
}

TEST_F(Step4ServerTest, HostileFileNameAndTitleStayData) {
  const std::string title = "Robert'); DROP TABLE jobs;-- <script>alert(1)</script>";
  const std::string id = session(true, true, title);
  auto done = post({.step = "step4",
                    .parts = picture_parts(picture_png(), "32", "18", "../../etc/passwd\"; name=\"crop_x"),
                    .session = id,
                    .token = token()});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(count("jobs"), "1");
  EXPECT_EQ(db_->scalar("SELECT payload->'step_session'->'step2_data'->'title_or_parent'->>'Title' FROM jobs"),
            "Robert'); DROP TABLE jobs;-- ");  // trimmed before the script was cut out
  const std::string key = db_->scalar("SELECT payload->>'image_file_name' FROM jobs");
  EXPECT_TRUE(std::regex_match(key, std::regex(user_id() + "_[A-Za-z0-9]{6}\\.webp"))) << key;
}

}  // namespace
}  // namespace zv::add_offer
