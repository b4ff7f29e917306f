// A person walks the classic wizard in headless Chromium against the real "Server": picks a
// catalogue hobby, describes the offer, searches a place and clicks the map, and reaches the
// picture step; the session then holds the cleaned answers. A second walk meets the error lines.

#include "src/add_offer/image_fixtures.hpp"
#include "src/add_offer/step_logic.hpp"
#include "src/auth/token_signing.hpp"
#include "tests/process/child.hpp"
#include "tests/support/wizard_site.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include <unistd.h>

namespace zv {
namespace {

namespace fs = std::filesystem;

fs::path node_modules() {
  const char* env = std::getenv("ZV_NODE_MODULES");
  return env ? fs::path(env) : fs::path(ZV_SOURCE_DIR) / "tests/node/node_modules";
}

// node as the test's PATH finds it; it may come from elsewhere than Debian.
std::optional<fs::path> find_node() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const fs::path candidate = fs::path(std::string(dirs.substr(0, colon))) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return std::nullopt;
}

// What the browser needs, checked once per walk; fails the test with what to install.
struct Walk {
  fs::path node;
  fs::path shots;
};

std::optional<Walk> prepare_walk(std::string_view name) {
  EXPECT_TRUE(fs::exists("/usr/bin/chromium")) << "Debian's chromium is missing: run scripts/deps.sh";
  EXPECT_TRUE(fs::exists(node_modules() / "playwright-core")) << "playwright-core is missing: run scripts/deps.sh";
  EXPECT_TRUE(fs::exists(fs::path(ZV_SOURCE_DIR) / "static/vendor/leaflet/leaflet.js"))
      << "the vendored browser libraries are missing: run scripts/deps.sh";
  const auto node = find_node();
  EXPECT_TRUE(node) << "node is not on the PATH";
  if (::testing::Test::HasFailure() || !node) return std::nullopt;
  const fs::path shots = fs::path(::testing::TempDir()) / name;
  fs::create_directories(shots);
  return Walk{*node, shots};
}

testing::ChildResult run_walk(const Walk& walk, std::vector<std::string> args) {
  return testing::run_child({
      .program = walk.node.string(),
      .cwd = std::string(ZV_SOURCE_DIR) + "/tests/browser",
      .env = {{"NODE_PATH", node_modules().string()}, {"HOME", walk.shots.string()}, {"PATH", walk.node.parent_path().string() + ":/usr/bin:/bin"}},
      .time_limit = std::chrono::seconds(240),
      .args = std::move(args),
  });
}

TEST(WizardBrowser, APersonWalksStepsOneToThree) {
  auto site = testing::WizardSite::create();
  if (!site) GTEST_SKIP() << "ZV_PG_HOST is not set";
  const auto walk = prepare_walk("zv_wizard_browser");
  ASSERT_TRUE(walk);

  const std::string title = "My <b>chess</b> & \"games\" </script>";
  const auto run = run_walk(*walk, {"wizard_walk.js", site->server().base_url(), walk->shots.string(), title});
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  std::smatch m;
  static const std::regex kSelected("selected (-?[0-9.]+),(-?[0-9.]+)");
  ASSERT_TRUE(std::regex_search(run.out, m, kSelected)) << run.out;

  const auto ids = site->db().query("SELECT id FROM add_offer_sessions");
  ASSERT_EQ(ids.size(), 1u);
  const auto session = site->stored(*ids[0][0]);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->hobby, (HobbyChoice{HobbyId{std::string(testing::kChessId)}}));
  ASSERT_TRUE(session->describe);
  EXPECT_EQ(session->describe->title_or_parent, (TitleOrParent{Title{add_offer::normalise_user_text(title)}}));
  EXPECT_EQ(session->describe->offer, "Weekly games in the park for every level.");
  EXPECT_EQ(session->describe->post_type_code, "lesson");
  ASSERT_TRUE(session->location);
  EXPECT_EQ(session->location->coordinates, (Coordinates{std::stod(m[1]), std::stod(m[2])}));
  EXPECT_EQ(session->location->country_code, "de");
  EXPECT_EQ(session->location->city, "Berlin");
}

// Every refusal lands in the error line, one after the other; a refusal of a picture over
// the body limit is one of them; a typed "&" comes back as typed and is stored once escaped.
TEST(WizardBrowser, ErrorLinesFollowEachOtherAndTypedTextComesBack) {
  auto site = testing::WizardSite::create();
  if (!site) GTEST_SKIP() << "ZV_PG_HOST is not set";
  const auto walk = prepare_walk("zv_wizard_errors");
  ASSERT_TRUE(walk);

  // Noise does not compress: a valid PNG just over the body limit.
  add_offer::Raster noise{1024, 720, add_offer::PixelLayout::Rgb8, {}};
  std::mt19937 random(7);
  for (std::size_t i = 0; i < std::size_t{noise.width} * noise.height * 3; ++i)
    noise.pixels.push_back(static_cast<std::uint8_t>(random()));
  const std::string big = add_offer::fixtures::write_png(noise);
  ASSERT_GT(big.size(), http::kDefaultBodyLimit);
  ASSERT_LT(big.size(), http::kDefaultBodyLimit + 512 * 1024);
  const fs::path big_path = walk->shots / "big.png";
  std::ofstream(big_path, std::ios::binary) << big;

  const auto& en = *site->server().state().translators->at("en");
  const auto min = [&](std::string_view label, int count) {
    return fmt::format("{}: {}", en.translate(label), en.translate_min_symbols(count));
  };
  const nlohmann::json expected = {
      {"short_offer", min("offer-text", 10)},
      {"short_title", min("offer-title", 5)},
      {"too_large", en.translate_with_args("error-image-too-large", "limit:2")},
      {"unsupported", en.translate("unsupported-format-or-aspect-ratio")},
  };
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count() + 600;
  const auto token = auth::sign_rs256_token(site->key().private_pkcs8,
                                            {{"sub", "user_errors"}, {"user_id", "user_errors"}, {"exp", exp}});
  ASSERT_TRUE(token);
  const auto run = run_walk(*walk, {"wizard_errors_walk.js", site->server().base_url(), walk->shots.string(),
                                    expected.dump(), big_path.string(), *token});
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;

  const auto ids = site->db().query("SELECT id FROM add_offer_sessions");
  ASSERT_EQ(ids.size(), 1u);
  const auto session = site->stored(*ids[0][0]);
  ASSERT_TRUE(session && session->describe);
  EXPECT_EQ(session->describe->title_or_parent, (TitleOrParent{Title{"Chess &amp; games"}}));
  EXPECT_EQ(site->db().scalar("SELECT count(*) FROM jobs"), "0");
}

}  // namespace
}  // namespace zv
