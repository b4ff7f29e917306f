// The classic wizard's four steps over HTTP, through the router state and layers of "Server",
// against PostgreSQL and s3rver: the picture lands in the store, the post in `jobs`.

#include "src/add_offer/session_cookie.hpp"
#include "tests/add_offer/step4_rig.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <webp/decode.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <filesystem>
#include <regex>
#include <thread>

namespace zv::add_offer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing::Part;
using testing::picture_parts;
using testing::Running;
using testing::kBucket;

// A 64 x 36 picture with a different colour in every pixel.
std::string picture_png() {
  // 64 x 36 is 16:9 like the default crop, so a refusal of a picture made here comes from what the
  // test changed.
  Raster raster{64, 36, PixelLayout::Rgb8, {}};
  // The largest values are 63 * 4 = 252, 35 * 7 = 245 and 63, so nothing wraps in a byte. Pixel
  // (10, 2) is 40, 14, 8. The first two channels alone tell each pixel apart.
  for (std::uint32_t y = 0; y < raster.height; ++y)
    for (std::uint32_t x = 0; x < raster.width; ++x)
      for (std::uint8_t c : {std::uint8_t(x * 4), std::uint8_t(y * 7), std::uint8_t(x ^ y)}) raster.pixels.push_back(c);
  return fixtures::write_png(raster);
}

// One rig, one client and two extra servers serve the whole suite. SetUp empties the jobs and
// sessions, while claims, users and stored pictures stay from test to test; tests therefore look
// claims up by their own session id and compare picture counts with one taken beforehand.
class Step4ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* modules = std::getenv("ZV_NODE_MODULES");
    // Without PostgreSQL or the node modules rig_ stays null, and SetUp skips each test on that.
    if (std::getenv("ZV_PG_HOST") == nullptr || modules == nullptr) return;
    rig_ = new testing::Step4Rig(modules);
    // The same step 4 with the object store where nothing listens (one attempt, no waiting).
    auto down = s3::Client::create({.endpoint = "http://127.0.0.1:1", .region = "us-east-1",
                                    .credentials = {.access_key_id = "test-key", .secret_access_key = "test-secret"},
                                    .force_path_style = true},
                                   {.retry = s3::RetryPolicy{.max_attempts = 1}});
    if (!down) throw std::runtime_error(down.error().display());
    ServerState& state = rig_->state();
    // Sessions, jobs, claims and users are the main state's own objects; only the store differs. A
    // session that fails here can therefore be finished on the main server.
    store_down_ = &rig_->serve_extra(classic_step4(
        {.config = rig_->config(),
         .users = state.user_repository,
         .images = std::make_shared<const Step4ImageProcessor>(
             rig_->blocking(), Step4ImageLimits{2, rig_->config()->image_processing_config.memory_budget_bytes()}),
         .publish = {.sessions = state.add_offer_session_repository,
                     .object_store = std::make_shared<const s3::Client>(std::move(*down)),
                     .config = rig_->config(),
                     .jobs = state.jobs_repository,
                     .claims = state.add_offer_session_claims}}));
    client_ = new http_client::Client({.limits = {.connect_timeout = 5s, .total_timeout = 60s}});
    // Both extra servers are up before the first request, as the rig asks.
    second_process_ = &rig_->serve_second_process();
  }

  // After a skipped suite both pointers are null, and deleting null does nothing.
  static void TearDownTestSuite() {
    delete client_;
    delete rig_;
  }

  // The pointers are fetched again for each test, after the check that there is a rig at all.
  void SetUp() override {
    if (rig_ == nullptr) GTEST_SKIP() << "ZV_PG_HOST or ZV_NODE_MODULES is not set";
    db_ = &rig_->db();
    state_ = &rig_->state();
    config_ = rig_->config();
    db_->exec("DELETE FROM jobs; DELETE FROM add_offer_sessions");
  }

  // What a test varies in one request. Fields left out mean no cookie, no token, an htmx request
  // and the main server.
  struct Sent {
    std::string step;
    std::vector<Part> parts;
    std::optional<std::string> session;
    std::optional<std::string> token;
    bool htmx = true;
    const Running* to = nullptr;
  };

  static http_client::Response post(const Sent& sent) {
    return rig_->post(*client_, sent.step, sent.parts, sent.session, sent.token, sent.htmx, sent.to);
  }
  static std::string token(std::string_view user = "user_step4") { return rig_->token(user); }
  // The check does not stop the test: after a failed step it goes on with an empty id, and its
  // later checks fail too.
  static std::string session(bool describe = true, bool locate = true, std::string title = "A chess evening") {
    std::string id = rig_->session(*client_, describe, locate, title);
    EXPECT_FALSE(id.empty());
    return id;
  }

  // The row exists only once a signed-in request of that user has been synchronised, so call this
  // after such a post.
  static std::string user_id(std::string_view provider = "user_step4") {
    return db_->scalar(fmt::format("SELECT id::text FROM \"user\" WHERE provider_user_id = '{}'", provider));
  }
  static std::string t(std::string_view key) { return state_->translators->at("en")->translate(key); }
  static std::string count(std::string_view table) { return db_->scalar(fmt::format("SELECT count(*) FROM {}", table)); }

  // Throws when the key is not in the bucket, so fetching doubles as a check that the picture
  // exists.
  static s3::Object object(const std::string& key) {
    auto got = rig_->await(state_->object_store->get_object(std::string(kBucket), key));
    if (!got) throw std::runtime_error(got.error().display());
    return std::move(*got);
  }

  static inline testing::Step4Rig* rig_ = nullptr;
  static inline const Running* store_down_ = nullptr;
  static inline const Running* second_process_ = nullptr;
  static inline http_client::Client* client_ = nullptr;
  static inline pg_test::TestDatabase* db_ = nullptr;
  static inline ServerState* state_ = nullptr;
  static inline std::shared_ptr<const config::AppConfig> config_;
  // The refusal cases take this as their default token, through a default member initialiser that
  // is evaluated when each case is built.
  static inline std::optional<std::string> signed_in_;
};

TEST_F(Step4ServerTest, SignedInWalkStoresTheCropAndQueuesTheExactPost) {
  // Captured so that a failed submission prints the server's log lines beside its body.
  log::ScopedCapture capture("info");
  const std::string id = session();
  const std::string png = picture_png();
  auto done = post({.step = "step4", .parts = picture_parts(png), .session = id, .token = token()});
  ASSERT_EQ(done.status, 200) << done.body << fmt::format("{}", fmt::join(capture.sink().messages(), "\n"));
  EXPECT_EQ(done.body, completion_fragment(*state_->translators->at("en")));
  // The published id is spent: the next post from this browser starts under a new one.
  EXPECT_EQ(done.header("set-cookie").value_or(""), "aos=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");

  ASSERT_EQ(count("jobs"), "1");
  const std::string key = db_->scalar("SELECT payload->>'image_file_name' FROM jobs");
  const std::string user = user_id();
  EXPECT_TRUE(std::regex_match(key, std::regex(user + "_[A-Za-z0-9]{6}\\.webp"))) << key;
  // 36 characters of user id, 1 underscore, 6 letters or digits and 5 of ".webp" make 48.
  EXPECT_EQ(key.size(), 48u);
  // Doubled braces are fmt's escape for single ones. job_id is the session id, and the city,
  // region and country come from the rig's geocoder.
  const std::string expected = fmt::format(
      R"({{"image_content_type":"image/webp","image_file_name":"{}","job_id":"{}","step_session":{{"step1_data":{{"OwnHobby":{{"hobby":"Chess","language_code":"en"}}}},"step2_data":{{"offer":"Bring your own board please","post_type_code":"lesson","tags":[],"title_or_parent":{{"Title":"A chess evening"}}}},"step3_data":{{"city":"Berlin","coordinates":{{"latitude":52.52,"longitude":13.405}},"country_code":"de","region":"Mitte"}}}},"user_id":"{}"}})",
      key, id, user);
  // jsonb keeps no text of its own: both sides in PostgreSQL's text form.
  EXPECT_EQ(db_->scalar("SELECT payload::text FROM jobs"), db_->scalar("SELECT '" + expected + "'::jsonb::text"));
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM jobs WHERE id::text <> '" + id + "'"), "1");  // a fresh row id
  // The traceparent form: version 00, a 32-digit trace id, a 16-digit span id and the flags 00 or
  // 01. The job carries it so that later work can join the request's trace.
  EXPECT_TRUE(std::regex_match(db_->scalar("SELECT trace_context->>'traceparent' FROM jobs"),
                               std::regex("00-[0-9a-f]{32}-[0-9a-f]{16}-0[01]")));

  const s3::Object stored = object(key);
  EXPECT_EQ(stored.content_type.value_or(""), "image/webp");
  // Read from the WebP header of the stored bytes: the crop's 32 x 18 and not the upload's 64 x
  // 36, so the crop was applied before storing.
  int width = 0, height = 0;
  ASSERT_TRUE(WebPGetInfo(reinterpret_cast<const std::uint8_t*>(stored.body.data()), stored.body.size(), &width, &height));
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 18);
  EXPECT_EQ(count("add_offer_sessions"), "0");

  // The session went out: submitting again is answered with the completion, queues and
  // stores nothing more, and the cookie is cleared again.
  const std::size_t pictures = rig_->stored_pictures();
  // The session row is already gone, yet the answer has to be the completion and not the refusal
  // that an unknown session gets.
  auto again = post({.step = "step4", .parts = picture_parts(png), .session = id, .token = token()});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, done.body);
  EXPECT_EQ(rig_->stored_pictures(), pictures);
  EXPECT_EQ(again.header("set-cookie").value_or(""), "aos=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
  EXPECT_EQ(count("jobs"), "1");
}

TEST_F(Step4ServerTest, WithoutAPictureQueuesNullImageFields) {
  const std::string id = session();
  // An empty file part means no picture, and then the crop fields are not read: "x" passes here,
  // while "ten" beside a picture is refused in the next test.
  auto done = post({.step = "step4", .parts = {{"image_file", "", "application/octet-stream"}, {"crop_x", "x"}},
                    .session = id, .token = token()});
  ASSERT_EQ(done.status, 200) << done.body;
  // The -> operator keeps a JSON null, whose text is "null". A missing key would give an SQL NULL
  // and make the whole result NULL, so this also shows that both keys are present.
  EXPECT_EQ(db_->scalar("SELECT (payload->'image_file_name')::text || (payload->'image_content_type')::text FROM jobs"),
            "nullnull");
}

TEST_F(Step4ServerTest, EveryRefusalAnswersAndStoresNothing) {
  const std::string kNotImage =
      "File must be an image. If you opt not to upload an image, please leave this field empty or unselected.";
  // A GIF signature followed by zero bytes. picture_parts() labels it image/png, so it is the
  // content and not the declared type that gets it refused.
  std::string gif = "GIF89a";
  gif.append(40, '\0');
  struct Case {
    std::string name;
    std::vector<Part> parts;
    int status;
    std::string body;
    // Evaluated for each case that names no token, so signed_in_ has to be set before the table is
    // built.
    std::optional<std::string> bearer = signed_in_;
    bool htmx = true;
  };
  // An 8-bit BMP with two palette entries and pixels 0 to 255.
  fixtures::PaletteBmp short_palette{.width = 64, .height = 36, .bits = 8, .palette = {{0, 0, 0}, {0, 0, 0}}};
  // The cast wraps at 256, so the indices run from 0 to 255 again and again. With two palette
  // entries, each index from 2 up points past the palette.
  for (std::uint32_t i = 0; i < 64 * 36; ++i) short_palette.indices.push_back(static_cast<std::uint8_t>(i));
  // Has to come before the table, whose entries copy it.
  signed_in_ = token();
  const std::string png = picture_png();
  // The first three fail before the form counts: no htmx header, no token, and a token whose
  // signature an extra "x" spoils. "crop x ten" lacks the other crop fields too, yet the answer
  // names crop_x. A crop of 32 x 20 has the ratio 1.6 where 16:9 is about 1.78. A 64 x 36 crop has
  // the right ratio but from (8, 4) would end at (72, 40), outside a 64 x 36 picture.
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
      {"bmp indices past its palette", picture_parts(fixtures::write_palette_bmp(short_palette)), 422,
       t("unsupported-format-or-aspect-ratio")},
  };
  // One session takes all the refusals, so the single count after the loop covers every case.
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
  // Step 3 is posted without step 2, so the row exists and has a location but no description.
  const std::string id = session(/*describe=*/false);
  auto answer = post({.step = "step4", .parts = {}, .session = id, .token = token()});
  EXPECT_EQ(answer.status, 422);
  EXPECT_EQ(answer.body, t("error-session-expired-or-invalid"));
  // Deleted and not kept, in contrast to a refused picture: another picture could not complete
  // these answers.
  EXPECT_EQ(count("add_offer_sessions"), "0");
  EXPECT_EQ(count("jobs"), "0");
  const std::string line = fmt::format(
      "Incomplete session data for step 4. Session ID: {}. Step2 data present: false, Step3 data present: true", id);
  // The same text is logged under two targets, so both the target and the level are matched, and
  // each place has to log it once.
  int seen = 0;
  for (const auto& r : capture.sink().records())
    if (r.message == line && r.level == log::Level::warn &&
        (r.target == "server::add_offer::steps::step4" || r.target == "server::next::add_offer::handlers::step4"))
      ++seen;
  EXPECT_EQ(seen, 2);  // the publication's and the step's
}

TEST_F(Step4ServerTest, SyncFailureIsForbidden) {
  // With the table renamed, the statement that synchronises the visitor fails though the token is
  // valid. No other test signs in as this user, so no earlier row exists for it.
  db_->exec("ALTER TABLE \"user\" RENAME TO user_away");
  auto answer = post({.step = "step4", .parts = {}, .session = "", .token = token("user_sync_fails")});
  // Put back before the checks, so that a failed one does not leave the later tests without the
  // table.
  db_->exec("ALTER TABLE user_away RENAME TO \"user\"");
  EXPECT_EQ(answer.status, 403);
  EXPECT_TRUE(answer.body.empty());
}

TEST_F(Step4ServerTest, OversizedUploadIsAnErrorLineWithTheLimitAndStoresNothing) {
  const std::string id = session();
  std::string big = picture_png();
  // The padding alone is as long as the body limit, so with the picture and the part headers the
  // body is over it.
  big.append(http::kDefaultBodyLimit, 'x');
  auto answer = post({.step = "step4", .parts = picture_parts(big), .session = id, .token = token()});
  // The page shows only 422 answers in its error line.
  EXPECT_EQ(answer.status, 422);
  EXPECT_EQ(answer.body, state_->translators->at("en")->translate_with_args("error-image-too-large", "limit:2"));
  // U+2068 and U+2069 are the invisible isolates that the translation puts round an inserted
  // value. The escape takes four digits, so the 2 after it is the limit itself.
  EXPECT_NE(answer.body.find("\u20682\u2069 MB"), std::string::npos) << answer.body;
  EXPECT_EQ(count("jobs"), "0");
  EXPECT_EQ(count("add_offer_sessions"), "1");
}

TEST_F(Step4ServerTest, ObjectStoreDownQueuesNothingAndKeepsTheSession) {
  log::ScopedCapture capture("info");
  const std::string id = session();
  // Sent to the server whose store refuses connections; the session itself was made on the main
  // one.
  auto answer =
      post({.step = "step4", .parts = picture_parts(picture_png()), .session = id, .token = token(), .to = store_down_});
  EXPECT_EQ(answer.status, 422);
  EXPECT_EQ(answer.body, t("unexpected-error-occurred-please-try-again"));
  EXPECT_EQ(count("jobs"), "0");
  EXPECT_EQ(count("add_offer_sessions"), "1");
  // fmt turns each doubled brace into a single one, so {{6}} reaches the regex as {6}. The source
  // text is left open, as it depends on the connection error.
  const std::regex line(fmt::format(R"(S3 upload failed for session_id {}: UploadFailed \{{ bucket: "{}", key: "{}_[A-Za-z0-9]{{6}}\.webp", source: .+ \}})",
                                    id, kBucket, user_id()));
  int seen = 0;
  for (const auto& r : capture.sink().records()) {
    if (std::regex_match(r.message, line) && r.level == log::Level::error) ++seen;
    // No record of any level may carry the secret key, a request signature or the object's URL,
    // even though the error comes from the client that holds them.
    EXPECT_EQ(r.message.find("test-secret"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("Signature="), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("127.0.0.1:1/"), std::string::npos) << r.message;
  }
  EXPECT_EQ(seen, 1);

  // The kept session, its claim given up, publishes once the store is back.
  auto retried = post({.step = "step4", .parts = picture_parts(picture_png()), .session = id, .token = token()});
  EXPECT_EQ(retried.status, 200) << retried.body;
  EXPECT_EQ(count("jobs"), "1");
}

TEST_F(Step4ServerTest, HostileFileNameAndTitleStayData) {
  // Holds an SQL quote, a statement and a script element: the first two have to arrive as plain
  // text, and the script has to be gone.
  const std::string title = "Robert'); DROP TABLE jobs;-- <script>alert(1)</script>";
  const std::string id = session(true, true, title);
  auto done = post({.step = "step4",
                    .parts = picture_parts(picture_png(), "32", "18", "../../etc/passwd\"; name=\"crop_x"),
                    .session = id,
                    .token = token()});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(count("jobs"), "1");
  // The space at the end shows the order of the steps: trimming after the script was removed would
  // have taken it off.
  EXPECT_EQ(db_->scalar("SELECT payload->'step_session'->'step2_data'->'title_or_parent'->>'Title' FROM jobs"),
            "Robert'); DROP TABLE jobs;-- ");  // trimmed before the script was cut out
  const std::string key = db_->scalar("SELECT payload->>'image_file_name' FROM jobs");
  // The key is built from the user id and six letters or digits; nothing of the uploaded file name
  // gets into it.
  EXPECT_TRUE(std::regex_match(key, std::regex(user_id() + "_[A-Za-z0-9]{6}\\.webp"))) << key;
}

TEST_F(Step4ServerTest, QueueFailureKeepsTheSessionAndDeletesTheStoredPicture) {
  log::ScopedCapture capture("info");
  const std::string id = session();
  // Pictures stay from test to test, so only the change against this count has a meaning.
  const std::size_t pictures = rig_->stored_pictures();
  // Makes the insert fail after the upload has already succeeded, which is the case where a
  // picture could be left with no job.
  db_->exec("ALTER TABLE jobs RENAME TO jobs_away");
  auto answer = post({.step = "step4", .parts = picture_parts(picture_png()), .session = id, .token = token()});
  db_->exec("ALTER TABLE jobs_away RENAME TO jobs");
  EXPECT_EQ(answer.status, 422);
  EXPECT_EQ(answer.body, t("unexpected-error-occurred-please-try-again"));
  EXPECT_EQ(count("jobs"), "0");
  EXPECT_EQ(count("add_offer_sessions"), "1");
  const std::regex line(fmt::format("Failed to enqueue job for session_id {}: .+", id));
  int seen = 0;
  // Each matching error adds 1, as a bool counts as 0 or 1 in the sum.
  for (const auto& r : capture.sink().records()) seen += std::regex_match(r.message, line) && r.level == log::Level::error;
  EXPECT_EQ(seen, 1);
  // No job names the picture, so it is gone from the bucket; a second try stores it anew.
  EXPECT_EQ(rig_->stored_pictures(), pictures);
  auto retried = post({.step = "step4", .parts = picture_parts(picture_png()), .session = id, .token = token()});
  ASSERT_EQ(retried.status, 200);
  EXPECT_EQ(count("jobs"), "1");
  EXPECT_EQ(rig_->stored_pictures(), pictures + 1);
}

// A session table that reads and writes but cannot delete.
class UndeletableSessions final : public AddOfferSessionTable {
 public:
  explicit UndeletableSessions(StepSession session) : session_(std::move(session)) {}
  // The id is ignored: whichever one is asked for has this session. A test can publish under a new
  // id without posting steps 1 to 3.
  SessionResult<std::optional<StoredRow>> read(std::string) override {
    co_return std::optional<StoredRow>(StoredRow{*step_session_to_json(session_), SessionStamp{}});
  }
  SessionResult<void> upsert(const AddOfferSessionWriteOp&) override {
    co_return std::expected<void, AddOfferSessionRepositoryError>{};
  }
  SessionResult<void> remove(std::string) override {
    // The words "connection closed" come back in the warning that FailedSessionDeleteOnlyWarns
    // looks for.
    co_return std::unexpected(
        AddOfferSessionRepositoryError::database(db::DbError(db::DbError::Kind::Closed, "connection closed")));
  }

 private:
  StepSession session_;
};

// Submissions of one session released together, every other one through a second process on
// the same database: one job, at most one stored picture, and every one answers with the
// completion, as does a replay after them; the cookie is cleared for a new post each time.
TEST_F(Step4ServerTest, SubmissionsReleasedTogetherPublishOnce) {
  // Senders 1, 3 and 5 go to the second process and 0, 2 and 4 to the main one, so claims have to
  // hold both within a process and between two.
  constexpr int kTogether = 6;
  const std::string signed_in = token();
  for (const bool with_picture : {true, false}) {
    SCOPED_TRACE(with_picture ? "with a picture" : "without a picture");
    const std::string id = session();
    const std::size_t pictures_before = rig_->stored_pictures();
    const std::vector<Part> parts = with_picture ? picture_parts(picture_png()) : std::vector<Part>{{"image_file", "", "image/png"}};
    // Sized before the threads start: each writes only its own element, which needs no lock, and
    // the vector does not move until they are joined.
    std::vector<http_client::Response> answers(kTogether);
    std::latch start(kTogether);
    std::vector<std::thread> senders;
    for (int i = 0; i < kTogether; ++i) {
      senders.emplace_back([&, i] {
        http_client::Client own({.limits = {.connect_timeout = 5s, .total_timeout = 60s}});
        // Each sender waits until all six have arrived, so no request goes out while another
        // thread is still setting up its client.
        start.arrive_and_wait();
        // Each thread has a client of its own, and the token was signed once beforehand, so the
        // senders share only values they read.
        answers[i] = rig_->post(own, "step4", parts, id, signed_in, true, i % 2 == 1 ? second_process_ : nullptr);
      });
    }
    for (auto& sender : senders) sender.join();
    // Comes after all six are done, so it can only be answered from what the publication left
    // behind.
    const http_client::Response replay = post({"step4", parts, id, signed_in});
    answers.push_back(replay);
    for (const auto& answer : answers) {
      EXPECT_EQ(answer.status, 200) << answer.body;
      EXPECT_EQ(answer.body, completion_fragment(*state_->translators->at("en")));
      EXPECT_EQ(answer.header("set-cookie").value_or(""), "aos=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
    }
    // Counted by session id, as the job of the first round is still in the table during the
    // second.
    EXPECT_EQ(db_->scalar(fmt::format("SELECT count(*) FROM jobs WHERE payload->>'job_id' = '{}'", id)), "1");
    // Compared once all answers are in: a submission that lost must have stored nothing or removed
    // it again.
    EXPECT_EQ(rig_->stored_pictures(), pictures_before + (with_picture ? 1 : 0));
    if (with_picture) {
      const auto key = db_->scalar(fmt::format("SELECT payload->>'image_file_name' FROM jobs WHERE payload->>'job_id' = '{}'", id));
      EXPECT_NO_THROW(object(key));
    }
  }
}

// A cookie that outlived its published session (the completion that cleared it was lost)
// gets a new id at the first step: the next post is a second job, not the first one's replay.
TEST_F(Step4ServerTest, AFirstStepUnderAPublishedIdStartsANewSession) {
  const std::string signed_in = token();
  const std::string first = session();
  ASSERT_EQ(post({"step4", {{"image_file", "", "image/png"}}, first, signed_in}).status, 200);
  // Posted directly and not through session(), which sends no cookie: the spent id has to be in
  // the request.
  auto step1 = post({"step1", {{"hobby_id", ""}, {"own_hobby", "Chess"}}, first, std::nullopt});
  ASSERT_EQ(step1.status, 200);
  std::smatch m;
  const std::string cookie(step1.header("set-cookie").value_or(""));
  // Fatal, because the rest of the test needs the new id.
  ASSERT_TRUE(std::regex_search(cookie, m, std::regex("^aos=([0-9a-f-]{36});"))) << cookie;
  const std::string second = m[1].str();
  EXPECT_NE(second, first);
  // Another title than the first post's, so the last check can tell a new job from a copy of the
  // first.
  ASSERT_EQ(post({"step2", {{"title", "A go evening"}, {"offer", "Bring your own stones please"}, {"post_type", "lesson"}}, second,
                  std::nullopt})
                .status,
            200);
  ASSERT_EQ(post({"step3", {{"selected_location", "52.52,13.405"}}, second, std::nullopt}).status, 200);
  ASSERT_EQ(post({"step4", {{"image_file", "", "image/png"}}, second, signed_in}).status, 200);
  // The first post still has its one job, so nothing more went out under its id.
  EXPECT_EQ(db_->scalar(fmt::format("SELECT count(*) FROM jobs WHERE payload->>'job_id' = '{}'", first)), "1");
  EXPECT_EQ(db_->scalar(fmt::format("SELECT payload->'step_session'->'step2_data'->'title_or_parent'->>'Title' FROM jobs "
                                    "WHERE payload->>'job_id' = '{}'",
                                    second)),
            "A go evening");
}

// A holder that died leaves its lease behind; once it has run out the session is published
// by the next submission. A holder whose claim was taken over in the meantime queues nothing.
TEST_F(Step4ServerTest, AClaimWhoseLeaseRanOutIsTakenOver) {
  const std::string id = session();
  // A row alone stands for the dead holder: its claim id belongs to nobody, and its lease ended a
  // second ago, so the next submission need not wait.
  db_->exec(fmt::format("INSERT INTO add_offer_session_claims (session_id, claim_id, lease_until) VALUES ('{}', '{}', "
                        "now() - INTERVAL '1 second')",
                        id, db::Uuid::new_v4().to_string()));
  const std::string signed_in = token();
  EXPECT_EQ(post({"step4", {{"image_file", "", "image/png"}}, id, signed_in}).status, 200);
  EXPECT_EQ(db_->scalar(fmt::format("SELECT count(*) FROM jobs WHERE payload->>'job_id' = '{}'", id)), "1");

  const auth::User user{db::Uuid::new_v4(), "p"};
  const std::string other = session();
  // This claim id differs from the one inserted below, as it does for a holder whose claim another
  // submission has taken over.
  const SessionClaim lost{other, db::Uuid::new_v4()};
  db_->exec(fmt::format("INSERT INTO add_offer_session_claims (session_id, claim_id, lease_until) VALUES ('{}', '{}', "
                        "now() + INTERVAL '1 hour')",
                        other, db::Uuid::new_v4().to_string()));
  // The guard runs in the transaction that queues the job. It finds no row with this claim id and
  // answers false, and then no job is kept.
  auto marked = rig_->await(state_->jobs_repository->enqueue_job_guarded(
      nlohmann::json::object(), std::nullopt,
      [lost](db::QueryClient& tx) { return AddOfferSessionClaims::mark_published(tx, lost, nlohmann::json::object()); }));
  ASSERT_TRUE(marked);
  // Losing the claim is a result and not an error: the outer value is present and the inner one is
  // false.
  EXPECT_FALSE(*marked);
  EXPECT_EQ(db_->scalar(fmt::format("SELECT count(*) FROM jobs WHERE payload->>'job_id' = '{}'", other)), "0");
  // The present holder's claim is untouched and still unpublished, so that holder can go on.
  EXPECT_EQ(db_->scalar(fmt::format("SELECT count(*) FROM add_offer_session_claims WHERE session_id = '{}' AND published IS NULL", other)), "1");
}

// A session whose stored answers are read only once the test lets them: the submission holding
// its claim works for as long as the test likes.
class HeldSessions final : public AddOfferSessionTable {
 public:
  explicit HeldSessions(StepSession session) : session_(std::move(session)) {}
  // Polls with a timer and does not block, because it runs on the rig's only io thread. A blocked
  // thread could neither renew the holder's lease nor answer the test's own claim.
  SessionResult<std::optional<StoredRow>> read(std::string) override {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (!released) {
      tick.expires_after(10ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    co_return std::optional<StoredRow>(StoredRow{*step_session_to_json(session_), SessionStamp{}});
  }
  SessionResult<void> upsert(const AddOfferSessionWriteOp&) override {
    co_return std::expected<void, AddOfferSessionRepositoryError>{};
  }
  SessionResult<void> remove(std::string) override { co_return std::expected<void, AddOfferSessionRepositoryError>{}; }
  // Set by the test's thread and read on the io thread, hence atomic.
  std::atomic<bool> released{false};

 private:
  StepSession session_;
};

// All three steps are filled in, so publication does not stop at the check for an incomplete
// session.
StepSession finished_step_session() {
  return StepSession{HobbyId{"h"}, DescribeStep{Title{"Title"}, "Offer text", "lesson", {}}, LocationStep{{1, 2}, "de", {}, {}}};
}

// A holder renews its short lease while it works: a submission after the first lease would
// have ended still finds the session held, and the post goes out once.
TEST_F(Step4ServerTest, AHolderRenewsItsLeaseWhileItWorks) {
  auto [sender, receiver] = WriteBackQueue::create(1);
  auto table = std::make_shared<HeldSessions>(finished_step_session());
  auto sessions = std::make_shared<AddOfferSessionRepository>(AddOfferSessionRepository::Options{10, 60s}, table,
                                                              std::move(sender));
  // A 300 ms lease runs out soon enough for a test to see it renewed. With a wait of 0 a second
  // claim answers at once and does not queue behind the holder.
  auto claims = std::make_shared<AddOfferSessionClaims>(state_->pool,
                                                        AddOfferSessionClaims::Options{.lease = 300ms, .wait = 0ms});
  const PublishContext context{sessions, state_->object_store, config_, state_->jobs_repository, claims};
  const auth::User user{db::Uuid::new_v4(), "p"};
  const std::string id = new_session_id();
  // Started but not waited for: it takes its claim and then stays in read() until `released` is
  // set.
  auto holder = asio::co_spawn(rig_->io(), publish_step4(context, user, id, std::nullopt), asio::use_future);
  const auto lease = [&] {
    return db_->scalar(fmt::format("SELECT lease_until FROM add_offer_session_claims WHERE session_id = '{}'", id));
  };
  // The claim is taken on another thread, so there is no lease to read until its row appears.
  while (db_->scalar(fmt::format("SELECT count(*) FROM add_offer_session_claims WHERE session_id = '{}'", id)) == "0")
    std::this_thread::yield();
  // Kept as text and cast back in the query below, so that all times are compared on the
  // database's clock. If the first lease ends at T, the loop goes on until T has passed and the
  // row says later than T + 150 ms, which it does only through renewal.
  const std::string first = lease();
  // Until the lease has been renewed twice and the first one is over.
  while (db_->scalar(fmt::format("SELECT count(*) FROM add_offer_session_claims WHERE session_id = '{}' AND lease_until > "
                                 "'{}'::timestamptz + interval '150 milliseconds' AND now() > '{}'::timestamptz",
                                 id, first, first)) == "0")
    std::this_thread::yield();
  // By now the first lease would have ended, so without renewal this claim would succeed.
  auto other = rig_->await(claims->claim(id, user.id));
  ASSERT_TRUE(other);
  EXPECT_TRUE(std::holds_alternative<AddOfferSessionClaims::Held>(*other));
  // Lets the holder read its session and finish; until then the future below could not become
  // ready.
  table->released = true;
  EXPECT_TRUE(holder.get());
  // Holds for the whole table, as SetUp emptied it and only the holder submitted here.
  EXPECT_EQ(count("jobs"), "1");
}

// A submission that finds the session claimed waits a bounded time in a bounded place: a dead
// holder's lease runs out within the wait and the post goes out; a holder that outlasts the
// wait, no free place, or a client that has gone end the wait with nothing queued.
TEST_F(Step4ServerTest, AWaitForAnotherSubmissionIsBounded) {
  log::ScopedCapture capture("info");
  struct Case {
    std::string_view name;
    std::string_view lease_left;  // of the holder's claim, which nobody renews
    AddOfferSessionClaims::Options options;
    bool client_gone;
    bool published;
    std::string_view logged;
  };
  // The first case keeps the default options, whose wait outlasts 300 ms. The second gives up
  // after 200 ms against a lease of an hour. The last two may wait an hour, so they end in time
  // only because having no place, or no client, cuts the wait short.
  const Case cases[] = {
      {"dead holder", "300 milliseconds", {}, false, true, "No image uploaded for session_id "},
      {"holder outlasts the wait", "1 hour", {.wait = 200ms}, false, false, "giving up waiting"},
      {"no place to wait", "1 hour", {.wait = 1h, .waiters_per_address = 0}, false, false, "No place to wait"},
      {"client gone", "1 hour", {.wait = 1h}, true, false, "has gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case counts the whole table, so the job of the first one has to go.
    db_->exec("DELETE FROM jobs");
    auto [sender, receiver] = WriteBackQueue::create(1);
    auto sessions = std::make_shared<AddOfferSessionRepository>(
        AddOfferSessionRepository::Options{10, 60s}, std::make_shared<UndeletableSessions>(finished_step_session()),
        std::move(sender));
    const PublishContext context{sessions, state_->object_store, config_, state_->jobs_repository,
                                 std::make_shared<AddOfferSessionClaims>(state_->pool, c.options)};
    const std::string id = new_session_id();
    // The holder is only a row, so nobody renews it and the lease ends exactly when the case says.
    db_->exec(fmt::format("INSERT INTO add_offer_session_claims (session_id, claim_id, lease_until) VALUES ('{}', '{}', "
                          "now() + interval '{}')",
                          id, db::Uuid::new_v4().to_string(), c.lease_left));
    const auth::User user{db::Uuid::new_v4(), "p"};
    // Waiters are counted by this address. With no `gone` function the client counts as still
    // there.
    Submitter submitter{"192.0.2.7", nullptr};
    if (c.client_gone) submitter.gone = [] { return true; };
    auto result = rig_->await(publish_step4(context, user, id, std::nullopt, nullptr, submitter));
    EXPECT_EQ(result.has_value(), c.published);
    if (!result) {
      // All three ways to give up look the same to the visitor; only the log line tells them
      // apart.
      EXPECT_EQ(result.error(), Step4Error::unexpected());
    }
    EXPECT_EQ(count("jobs"), c.published ? "1" : "0");
    // The capture holds the lines of the earlier cases too, so each case looks for a text of its
    // own.
    const auto messages = capture.sink().messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                            [&](const std::string& m) { return m.find(c.logged) != std::string::npos; }));
  }
}

TEST_F(Step4ServerTest, FailedSessionDeleteOnlyWarns) {
  log::ScopedCapture capture("info");
  auto [sender, receiver] = WriteBackQueue::create(1);
  const std::string id = new_session_id();
  auto sessions = std::make_shared<AddOfferSessionRepository>(
      AddOfferSessionRepository::Options{10, std::chrono::seconds(60)},
      std::make_shared<UndeletableSessions>(StepSession{
          HobbyId{"h"}, DescribeStep{Title{"Title"}, "Offer text", "lesson", {}}, LocationStep{{1, 2}, "de", {}, {}}}),
      std::move(sender));
  const PublishContext context{sessions, state_->object_store, config_, state_->jobs_repository,
                               state_->add_offer_session_claims};
  const auth::User user{db::Uuid::new_v4(), "p"};
  // The job is queued before the session is deleted, so a failed delete must not turn the post
  // into a failure the visitor would repeat.
  EXPECT_TRUE(rig_->await(publish_step4(context, user, id, std::nullopt)));
  EXPECT_EQ(count("jobs"), "1");
  const auto messages = capture.sink().messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "No image uploaded for session_id " + id), messages.end());
  const std::regex warning(fmt::format(
      "Failed to delete add offer session after publish\\. Session ID: {}\\. Error: .*connection closed.*", id));
  // Exactly one: the failure is reported, and not once for each layer it passes.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [&](const auto& m) { return std::regex_match(m, warning); }), 1);

  // A session id that is no UUID names no session, and queues nothing.
  const auto result = rig_->await(publish_step4(context, user, std::string("job';--"), std::nullopt));
  ASSERT_FALSE(result);
  // Refused as a missing session and not as an unexpected error, so the text did not reach the
  // database as a malformed UUID.
  EXPECT_EQ(result.error(), Step4Error::session_missing());
  // Still the one job of the first publication.
  EXPECT_EQ(count("jobs"), "1");
}

}  // namespace
}  // namespace zv::add_offer
