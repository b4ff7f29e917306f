// The post page in headless Chromium against the built server on a seeded database: a person
// walks the hobby step to step 2 and back (post_walk.js), each step's server markup equals what
// the bundle builds from the same state, in two languages (post_parity_walk.js), and a person
// fills in the describe step signed out and signed in (describe_walk.js), and places the post
// on the location step with the summary card beside it (location_walk.js), and moves about the
// page with Previous, reload and Back (pagestate_walk.js, pagestate_edges_walk.js), and submits
// once on a slow or dropping line (submit_walk.js); the whole road of a post in Chromium,
// Firefox and WebKit (engine_walk.js, through engines.js), step 4 on a dropping line in each of
// them (engine_submit_walk.js), the encoder on a slow line (slow_encoder_walk.js), a photo on a
// weak uplink (weak_uplink_walk.js), and step 4 from the keyboard and on a phone (keyboard_walk.js);
// searches on a line that cuts them in each engine (search_failures_walk.js), and a phone, the
// keyboard and a slow uplink (phone_and_upload_walk.js).

#include "lib/ip2location/test_db.hpp"
#include "src/auth/testing/test_keys.hpp"
#include "src/auth/token_signing.hpp"
#include "tests/process/child.hpp"
#include "tests/s3/s3rver.hpp"
#include "tests/support/pg_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include <unistd.h>

namespace zv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kChessId = "9f08de4c-bcc5-5d77-9256-0a051cfb5f6e";
// Stored as it stands: the page must show it as text.
constexpr std::string_view kHostileName = R"(Ch<img src=x onerror="window.zvHacked=1"> & <b>bold</b>)";

fs::path node_modules() {
  const char* env = std::getenv("ZV_NODE_MODULES");
  return env ? fs::path(env) : fs::path(ZV_SOURCE_DIR) / "tests/node/node_modules";
}

constexpr std::string_view kAnnId = "33333333-3333-4333-8333-333333333333";
constexpr std::string_view kOpeningId = "a1000000-0000-4000-8000-000000000001";
constexpr std::string_view kOpenAirId = "a1000000-0000-4000-8000-000000000002";

// The built server on a seeded database with a few rows of its own: a hobby whose name is
// markup, Ann with two root posts and a continuation, Bob with a root post, tags of Chess.
class PostBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = pg_test::TestDatabase::create({.seed = true});
    if (!db_) GTEST_SKIP() << "ZV_PG_HOST is not set";
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "Debian's chromium is missing: run scripts/deps.sh";
    ASSERT_TRUE(fs::exists(node_modules() / "playwright-core")) << "playwright-core is missing: run scripts/deps.sh";
    ASSERT_TRUE(fs::exists(fs::path(ZV_SITE_ROOT) / "pkg/hobby.js")) << "the browser bundle is missing: build web_bundle";
    db_->exec("INSERT INTO hobby (id) VALUES ('0d7c2a44-8f4e-4c3b-9a61-5b2f0e7d1c90')");
    db_->exec(fmt::format("INSERT INTO hobby_translation (hobby_id, language_code, name, usage_count) VALUES "
                          "('0d7c2a44-8f4e-4c3b-9a61-5b2f0e7d1c90', 'en', '{}', 0)",
                          kHostileName));
    db_->exec(fmt::format(
        "INSERT INTO \"user\" (provider_user_id, first_name, last_name, last_log_in, display_name, notify_by_email,"
        " user_name, email, id) VALUES ('user_ann', 'Ann', 'Lee', now(), 'Ann', false, 'ann', NULL, '{}'),"
        " ('user_bob', 'Bob', 'Ray', now(), 'Bob', false, 'bob', NULL, '44444444-4444-4444-8444-444444444444')",
        kAnnId));
    const auto listing = [&](std::string_view id, std::string_view title, std::string_view user, std::string_view parent,
                             int days_ago) {
      db_->exec(fmt::format(
          "INSERT INTO noncommercial_listing (id, hobby_id, country_code, title, offer_text, language_code, latitude,"
          " longitude, h3_indexes, added, post_type_code, parent_listing_id, user_id) VALUES ('{}', '{}', 'de', '{}',"
          " 'Games.', 'en', 52.5, 13.4, '{{}}', now() - interval '{} days', 'offer', {}, '{}')",
          id, kChessId, title, days_ago, parent.empty() ? "NULL" : fmt::format("'{}'", parent), user));
    };
    listing("b1000000-0000-4000-8000-000000000001", "Chess club Monday", kAnnId, "", 3);
    listing("b1000000-0000-4000-8000-000000000002", "Chess club Friday", kAnnId, "", 1);
    listing("b1000000-0000-4000-8000-000000000003", "Chess club Monday 2", kAnnId, "b1000000-0000-4000-8000-000000000001", 0);
    listing("b1000000-0000-4000-8000-000000000004", "Chess club Bob", "44444444-4444-4444-8444-444444444444", "", 0);
    db_->exec(fmt::format("INSERT INTO u_hobby_tag (id, hobby_id, language_code, name) VALUES ('{}', '{}', 'en', 'Opening'),"
                          " ('{}', '{}', 'en', 'Open air'), ('a1000000-0000-4000-8000-000000000003', '{}', 'en', 'Endgame')",
                          kOpeningId, kChessId, kOpenAirId, kChessId, kChessId));

    dir_ = fs::temp_directory_path() / ("zv_post_browser_" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "config");
    fs::copy_file(fs::path(ZV_SOURCE_DIR) / "config/app.yml", dir_ / "config/app.yml", fs::copy_options::overwrite_existing);
    const auto key = auth::testing::make_rsa_test_key();
    std::ofstream(dir_ / "public.pem") << key.public_spki;
    nlohmann::json claims{{"sub", "s"}, {"user_id", "user_ann"}};
    claims["exp"] = std::chrono::duration_cast<std::chrono::seconds>(
                        (std::chrono::system_clock::now() + std::chrono::minutes(30)).time_since_epoch())
                        .count();
    token_ = *auth::sign_rs256_token(key.private_pkcs8, claims);
    const auto geo = dir_ / "ip2location.bin";
    ASSERT_TRUE(ip2location::test_db::write(geo, ip2location::test_db::build(ip2location::test_db::sample_rows())));

    // The object store of the local run; the job poller waits long enough for a test to find
    // the jobs the page queued.
    s3rver_ = s3::testing::S3rver::start(node_modules().string());
    ASSERT_TRUE(s3rver_) << "s3rver did not start";
    // The local geocoding stand-in answers the server's searches and reverse lookups.
    geocoder_ = std::make_unique<testing::RunningChild>(testing::ChildOptions{
        ZV_NODE, ZV_SOURCE_DIR, {}, std::chrono::seconds(420), testing::ChildOptions::Stdin::OpenPipe,
        {"scripts/geocoder-standin.js", "0"}});
    ASSERT_TRUE(geocoder_->wait_for_output("/\n", std::chrono::seconds(10))) << geocoder_->out();
    const auto geocoder_out = geocoder_->out();
    const auto at = geocoder_out.find("http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << geocoder_out;
    const auto geocoder_url = geocoder_out.substr(at, geocoder_out.find('/', at + 7) - at);

    const auto site = "127.0.0.1:" + std::to_string(testing::free_port());
    const auto& database = db_->config();
    server_ = std::make_unique<testing::RunningChild>(testing::ChildOptions{
        ZV_SERVER_BINARY, dir_.string(),
        {{"RADAV__CLERK_CONFIG__PUBLIC_KEY_PATH", (dir_ / "public.pem").string()},
         {"RADAV__IP2LOC_DB_PATH", geo.string()},
         {"RADAV__MAPSCO_CONFIG__BASE_URL", geocoder_url},
         {"RADAV__DATABASE_CONFIG__HOST", database.host},
         {"RADAV__DATABASE_CONFIG__PORT", std::to_string(database.port)},
         {"RADAV__DATABASE_CONFIG__USER", database.user},
         {"RADAV__DATABASE_CONFIG__DB_NAME", database.db_name},
         {"RADAV__SERVER_CONFIG__PORT", "0"},
         {"RADAV__S3_CONFIG__ENDPOINT", s3rver_->endpoint()},
         {"RADAV__JOB_QUEUE_CONFIG__POLL_INTERVAL_MS", poll_interval_ms_},
         {"SITE_ADDR", site},
         {"SITE_ROOT", ZV_SITE_ROOT},
         {"NO_COLOR", "1"}},
        std::chrono::seconds(420),
        testing::ChildOptions::Stdin::OpenPipe});
    ASSERT_TRUE(server_->wait_for_output("App server waiting for shutdown signal", std::chrono::seconds(20)))
        << server_->out();
    base_ = "http://" + site;
  }
  void TearDown() override {
    server_.reset();
    geocoder_.reset();
    s3rver_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  testing::ChildResult walk(std::vector<std::string> args, std::chrono::seconds limit = std::chrono::seconds(240)) {
    auto result = testing::run_child({
        .program = ZV_NODE,
        .cwd = std::string(ZV_SOURCE_DIR) + "/tests/browser",
        .env = {{"NODE_PATH", node_modules().string()}, {"HOME", dir_.string()}, {"PATH", "/usr/bin:/bin"}},
        .time_limit = limit,
        .args = std::move(args),
    });
    server_->drain(std::chrono::milliseconds(50));
    return result;
  }

  std::optional<pg_test::TestDatabase> db_;
  // Long enough by default for a test to find the jobs the page queued.
  std::string poll_interval_ms_ = "600000";
  fs::path dir_;
  std::string token_;
  std::string base_;
  std::unique_ptr<s3::testing::S3rver> s3rver_;
  std::unique_ptr<testing::RunningChild> geocoder_;
  std::unique_ptr<testing::RunningChild> server_;
};

TEST_F(PostBrowser, HobbyStepWalkAndServerBrowserParity) {
  const auto run = walk({"post_walk.js", base_, std::string(kChessId), std::string(kHostileName)});
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err << "\n--- server\n" << server_->out();
  const auto parity = walk({"post_parity_walk.js", base_});
  EXPECT_EQ(parity.exit_status, 0) << parity.out << parity.err;
  EXPECT_NE(server_->out().find(fmt::format("accept: Hobby(HobbyId(HobbyId(\"{}\")))", kChessId)), std::string::npos)
      << server_->out();
}

TEST_F(PostBrowser, DescribeStepWalk) {
  const auto run = walk({"describe_walk.js", base_, token_, std::string(kOpeningId), std::string(kOpenAirId)});
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err << "\n--- server\n" << server_->out();
}

// The stand-in places the clicked points in Ukraine, whose row the first accept puts back.
TEST_F(PostBrowser, LocationStepWalkWithTheSummaryCard) {
  db_->exec("DELETE FROM country WHERE code = 'ua'");
  const auto run = walk({"location_walk.js", base_});
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err << "\n--- server\n" << server_->out();
  EXPECT_EQ(db_->query("SELECT code FROM country WHERE code = 'ua'").size(), 1u);
  EXPECT_TRUE(server_->wait_for_output("accept: Location", std::chrono::seconds(5))) << server_->out();
}

TEST_F(PostBrowser, ImageStepSubmitsTheCroppedPictureAndConfirms) {
  const auto run = walk({"image_walk.js", base_, token_, s3rver_->endpoint()});
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err << "\n--- server\n" << server_->out();
  const auto at = run.out.find("object ");
  ASSERT_NE(at, std::string::npos) << run.out;
  const auto key = run.out.substr(at + 7, run.out.find('\n', at) - at - 7);
  EXPECT_TRUE(std::regex_match(key, std::regex(std::string(kAnnId) + "_[A-Za-z0-9]{6}\\.webp"))) << key;
  // One post with the picture, two without; the wizard session went with each.
  const auto jobs = db_->query(
      "SELECT payload->>'image_file_name', payload->>'image_content_type' FROM jobs ORDER BY created_at");
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0][0], key);
  EXPECT_EQ(jobs[0][1], "image/webp");
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(jobs[i][0], std::nullopt);
    EXPECT_EQ(jobs[i][1], std::nullopt);
  }
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM add_offer_sessions"), "0");
}

// Previous, reload, Back and the failures a person meets (pagestate_walk.js): two posts go
// out, one of them while its step had been left, and each is queued exactly once.
TEST_F(PostBrowser, ThePageKeepsWhatWasEnteredAcrossPreviousReloadAndBack) {
  const auto run = walk({"pagestate_walk.js", base_, token_});
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err << "\n--- server\n" << server_->out();
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM jobs"), "2");
}

// The state at its edges (pagestate_edges_walk.js): the page's Cache-Control, Previous after
// an entry was rewritten, a late step-2 accept, another hobby's tags, typing before load, a
// late step-3 accept.
TEST_F(PostBrowser, ThePageKeepsItsStateAtTheEdges) {
  const auto run = walk({"pagestate_edges_walk.js", base_, token_});
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err << "\n--- server\n" << server_->out();
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM jobs"), "0");
}

// On a line that stops answering (stalls_walk.js): each Next of steps 1-3, step 1's wait for a
// step-2 accept and a Submit whose lookup is lost too end with the step's error; the post goes
// out once, when the line is back.
TEST_F(PostBrowser, EveryWaitOnAStalledLineEnds) {
  const auto run = walk({"stalls_walk.js", base_, token_});
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err << "\n--- server\n" << server_->out();
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM jobs"), "1");
}

// Every icon-only button of the post page (the chosen hobby's, the tag chips', step 4's) has a
// name a screen reader can read, in the page's language (names_walk.js, axe-core's level A rules).
TEST_F(PostBrowser, IconButtonsHaveNames) {
  const auto run = walk({"names_walk.js", base_});
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
}

// With Safari's pointer: the three pickers by a click, map clicks answered out of order, a
// refused "Use current", a click after panning round the world.
TEST_F(PostBrowser, PickersAndMapClicksAsSafariPressesThem) {
  const auto run = walk({"click_pickers_walk.js", base_, token_});
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err << "\n--- server\n" << server_->out();
}

// Files that cannot be shown, the crop handles by mouse and by touch on a phone, the keyboard.
TEST_F(PostBrowser, ImageStepWithOddFilesHandlesAndKeyboard) {
  const auto run = walk({"image_files_walk.js", base_});
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err << "\n--- server\n" << server_->out();
}

// Step 4 by keyboard and for assistive technology, and the page on a phone (keyboard_walk.js):
// the rose box is an alert and takes the focus, the crop box is a slider that the keys move
// and resize and whose crop is the one sent, the confirmation's heading takes the focus; the
// step counter stays in view in every language, and the handles answer a touch 11 px off.
TEST_F(PostBrowser, ImageStepFromTheKeyboardAndOnAPhone) {
  const auto run = walk({"keyboard_walk.js", base_, token_});
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err << "\n--- server\n" << server_->out();
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM jobs"), "1");
}

// A 360 px phone, the keyboard and a slow uplink (phone_and_upload_walk.js): a long tag
// scrolls nothing sideways, small controls are 24 px targets, the focus never falls to the
// body, the upload shows its share sent and Stop waiting ends the wait; the next Submit
// publishes the post, once.
TEST_F(PostBrowser, APhoneTheKeyboardAndASlowUplink) {
  const auto run = walk({"phone_and_upload_walk.js", base_, token_}, std::chrono::seconds(300));
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err << "\n--- server\n" << server_->out();
  std::cout << run.out;  // the shares the page showed, for the record
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM jobs"), "1");
}

// Tabs of one browser across two posts, Back after publishing and an expired cookie
// (tabs_walk.js): the tabs left on post 1 end on its confirmation and write nothing; post 2
// goes out once as its own tab typed it, with that tab's picture; the post after Back and the
// one whose cookie expired go out once each; two tabs submitting at once make one job with one
// picture.
TEST_F(PostBrowser, EachTabWritesOnlyIntoItsOwnPost) {
  const auto run = walk({"tabs_walk.js", base_, token_, s3rver_->endpoint()}, std::chrono::seconds(300));
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err << "\n--- server\n" << server_->out();
  std::vector<std::string> objects;
  const std::regex object_line("object (" + std::string(kAnnId) + "_[A-Za-z0-9]{6}\\.webp)\n");
  for (std::sregex_iterator it(run.out.begin(), run.out.end(), object_line), end; it != end; ++it) objects.push_back((*it)[1]);
  ASSERT_EQ(objects.size(), 2u) << run.out;
  const auto jobs = db_->query(
      "SELECT payload->'step_session'->'step2_data'->'title_or_parent'->>'Title', payload->>'image_file_name' FROM jobs"
      " ORDER BY created_at");
  using Row = std::vector<std::optional<std::string>>;
  EXPECT_EQ(jobs, (std::vector<Row>{{"Chess in the park", std::nullopt},
                                    {"<i>Quiet</i> &amp; chess \"club\"", objects[0]},
                                    {"Chess after Back", std::nullopt},
                                    {"Chess after a long photo", std::nullopt},
                                    {"Chess at once", objects[1]}}))
      << server_->out();
}

// A person on a slow or dropping line at step 4 (submit_walk.js): Submit held, Previous, Next,
// Submit make one post, whose listing has the picture the confirmation showed; a late answer
// after a link away and Back ends on the new page's confirmation; the WebAssembly encoder's
// first fetch failing, then a Submit that goes out; a submit never answered, then one that goes
// out; an answer lost after the post was stored; one lost after the cookie expired; a reload
// while the answer is out; two tabs; a double click; a reload while Submit is held. Each post
// is listed once. The job poller makes the listings.
class PostSubmission : public PostBrowser {
 protected:
  void SetUp() override {
    poll_interval_ms_ = "200";
    PostBrowser::SetUp();
  }
};

TEST_F(PostSubmission, OnePostPerSubmissionAndAnEncoderThatRecovers) {
  const auto run = walk({"submit_walk.js", base_, token_, s3rver_->endpoint()}, std::chrono::seconds(480));
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err << "\n--- server\n" << server_->out();
  std::vector<std::string> objects;
  const std::regex object_line("object (" + std::string(kAnnId) + "_[A-Za-z0-9]{6}\\.webp)\n");
  for (std::sregex_iterator it(run.out.begin(), run.out.end(), object_line), end; it != end; ++it) objects.push_back((*it)[1]);
  ASSERT_EQ(objects.size(), 2u) << run.out;

  std::vector<std::vector<std::optional<std::string>>> rows;
  for (int i = 0; i < 200; ++i) {
    rows = db_->query("SELECT NULLIF(offer_image, '') FROM noncommercial_listing WHERE title = 'Chess in the park'");
    if (rows.size() >= 8 && db_->scalar("SELECT count(*) FROM jobs") == "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Eight posts: the held one with its picture, the late one, the re-encoded one, then the
  // one retried after no answer, the one whose answer was lost, the one whose answer was out
  // during a reload, the double-clicked one and the one sent again after the reload, none of
  // them twice; none for the one lost after its cookie expired. The two tabs' post carries the
  // title the second tab gave.
  ASSERT_EQ(rows.size(), 8u) << server_->out();
  std::multiset<std::optional<std::string>> images;
  for (const auto& row : rows) images.insert(row[0]);
  EXPECT_EQ(images, (std::multiset<std::optional<std::string>>{std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                                std::nullopt, std::nullopt, objects[0], objects[1]}));
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM noncommercial_listing WHERE title = 'Chess by the lake'"), "1");
}

// The whole road of a post in each engine Debian packages, against the real server: the stored
// 16:9 WebP and, once the job poller has run the local-development graph, the listing with the
// parent, both tags and the clicked place. WebKitGTK's canvas writes no WebP: there the
// WebAssembly encoder makes the picture.
class PostEngines : public PostBrowser, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    poll_interval_ms_ = "200";
    for (const auto* binary : {"/usr/bin/firefox-esr", "/usr/bin/WebKitWebDriver", "/usr/bin/Xvfb"})
      ASSERT_TRUE(fs::exists(binary)) << binary << " is missing: run scripts/deps.sh";
    ASSERT_TRUE(fs::exists(node_modules() / "puppeteer-core")) << "puppeteer-core is missing: run scripts/deps.sh";
    PostBrowser::SetUp();
  }
};

TEST_P(PostEngines, WalkTheWholeRoadOfAPost) {
  const std::string engine = GetParam();
  const auto run = walk({"engine_walk.js", engine, base_, token_, s3rver_->endpoint()}, std::chrono::seconds(300));
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err << "\n--- server\n" << server_->out();
  EXPECT_NE(run.out.find(engine == "webkit" ? "encoder wasm\n" : "encoder canvas\n"), std::string::npos) << run.out;
  std::smatch object;
  ASSERT_TRUE(std::regex_search(run.out, object, std::regex("object (" + std::string(kAnnId) + "_[A-Za-z0-9]{6}\\.webp) ")))
      << run.out;

  std::vector<std::vector<std::optional<std::string>>> rows;
  for (int i = 0; i < 200 && rows.empty(); ++i) {
    rows = db_->query(
        "SELECT id::text, parent_listing_id::text, offer_image, latitude::text, longitude::text, country_code"
        " FROM noncommercial_listing WHERE offer_text = 'Second part of the Monday club.'");
    if (rows.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(rows.size(), 1u) << server_->out();
  const auto& listing = rows[0];
  EXPECT_EQ(listing[1], "b1000000-0000-4000-8000-000000000001");
  EXPECT_EQ(listing[2], object[1].str());
  // The map click lies south-east of Berlin, where the address list put the marker.
  EXPECT_LT(std::stod(*listing[3]), 52.52);
  EXPECT_GT(std::stod(*listing[4]), 13.405);
  EXPECT_EQ(listing[5], "de");
  const auto tags = db_->query(fmt::format(
      "SELECT t.name FROM noncommercial_listing_u_hobby_tag lt JOIN u_hobby_tag t ON t.id = lt.u_hobby_tag_id"
      " WHERE lt.listing_id = '{}' ORDER BY t.name",
      *listing[0]));
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0][0], "Knights");
  EXPECT_EQ(tags[1][0], "Open air");
}

// Step 4 on a dropping line in each engine, through the walk's own proxy (engine_submit_walk.js):
// a held submission answered after a link away and Back confirms on the new page; one never
// answered shows the step's error and the next Submit goes out. Two posts, each listed once.
TEST_P(PostEngines, ASubmissionOnADroppingLineEndsOnce) {
  const auto run = walk({"engine_submit_walk.js", GetParam(), base_, token_}, std::chrono::seconds(300));
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err << "\n--- server\n" << server_->out();
  EXPECT_NE(run.out.find("forwarded 2\n"), std::string::npos) << run.out;
  std::string listed;
  for (int i = 0; i < 200; ++i) {
    listed = db_->scalar("SELECT count(*) FROM noncommercial_listing WHERE title = 'Chess in the park'");
    if (listed == "2" && db_->scalar("SELECT count(*) FROM jobs") == "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(listed, "2") << server_->out();
}

// Searches on a line that cuts them, and the steps as a screen reader and the keyboard meet
// them, in each engine (search_failures_walk.js): each failed search says so as an alert and
// offers no own hobby or new tag, Try again finds; the pills, a field error, the address
// combobox walked by the arrow keys, the focus after the picture loads and after Apply crop,
// and the map's zoom buttons named in Ukrainian.
TEST_P(PostEngines, FailedSearchesAndTheStepsForAssistiveTechnology) {
  const auto run = walk({"search_failures_walk.js", GetParam(), base_}, std::chrono::seconds(300));
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err << "\n--- server\n" << server_->out();
  std::smatch cut;
  ASSERT_TRUE(std::regex_search(run.out, cut, std::regex("cut ([0-9]+)\n"))) << run.out;
  EXPECT_GE(std::stoi(cut[1]), 3) << run.out;
}

// Two tabs of one browser across two posts in each engine (engine_tabs_walk.js): the tab left
// on post 1 ends on its confirmation without its picture; post 1 and post 2 go out once each,
// post 2 as its own tab typed it.
TEST_P(PostEngines, EachTabWritesOnlyIntoItsOwnPost) {
  const auto run = walk({"engine_tabs_walk.js", GetParam(), base_, token_}, std::chrono::seconds(300));
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err << "\n--- server\n" << server_->out();
  const std::string mine = "FROM noncommercial_listing WHERE (title = 'Chess in the park' OR title LIKE '%Quiet%chess')";
  std::string listed;
  for (int i = 0; i < 200; ++i) {
    listed = db_->scalar("SELECT count(*) " + mine);
    if (listed == "2" && db_->scalar("SELECT count(*) FROM jobs") == "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(listed, "2") << server_->out();
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM noncommercial_listing WHERE title = 'Chess in the park'"), "1");
  EXPECT_EQ(db_->scalar("SELECT count(*) " + mine + " AND NULLIF(offer_image, '') IS NOT NULL"), "0");
}

INSTANTIATE_TEST_SUITE_P(ThreeEngines, PostEngines, ::testing::Values("chromium", "firefox", "webkit"),
                         [](const auto& info) { return std::string(info.param); });

// Chromium: a full-size photo is stored at 2560×1440, a canvas that answers PNG gets the
// WebAssembly encoder, and without either the step says "Canvas conversion failed".
TEST_F(PostBrowser, SubmittedPicturesAreCappedWebpFromAnyCanvas) {
  const auto run = walk({"encode_walk.js", base_, token_, s3rver_->endpoint()}, std::chrono::seconds(300));
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err << "\n--- server\n" << server_->out();
}

// A PNG-only canvas on a line of about 3 KB a second (slow_encoder_walk.js): the encoder's
// download outlasts its time limit but keeps moving, and the first Submit sends the WebP.
TEST_F(PostBrowser, TheEncoderOnASlowLineStillSendsThePicture) {
  const auto run = walk({"slow_encoder_walk.js", base_, token_, s3rver_->endpoint()}, std::chrono::seconds(300));
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err << "\n--- server\n" << server_->out();
}

// A phone's 2560×1440 photo on an uplink of 3 KB a second (weak_uplink_walk.js): its body takes
// longer than the stall limits in all but keeps moving, so the first Submit publishes it, as
// one job. The poller's long interval leaves the job in the queue to be counted.
TEST_F(PostBrowser, APhotoOnAWeakUplinkGoesOutOnTheFirstSubmit) {
  const auto run = walk({"weak_uplink_walk.js", base_, token_, s3rver_->endpoint()}, std::chrono::seconds(480));
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err << "\n--- server\n" << server_->out();
  std::cout << run.out;  // the picture's size and how long it took, for the record
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM jobs"), "1");
}

}  // namespace
}  // namespace zv
