// A person walks the classic wizard in headless Chromium against the real "Server": picks a
// catalogue hobby, describes the offer, searches a place and clicks the map, and reaches the
// picture step; the session then holds the cleaned answers.

#include "src/add_offer/step_logic.hpp"
#include "tests/process/child.hpp"
#include "tests/support/wizard_site.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

namespace zv {
namespace {

namespace fs = std::filesystem;

fs::path node_modules() {
  const char* env = std::getenv("ZV_NODE_MODULES");
  return env ? fs::path(env) : fs::path(ZV_SOURCE_DIR) / "tests/node/node_modules";
}

TEST(WizardBrowser, APersonWalksStepsOneToThree) {
  auto site = testing::WizardSite::create();
  if (!site) GTEST_SKIP() << "ZV_PG_HOST is not set";
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "Debian's chromium is missing: run scripts/deps.sh";
  ASSERT_TRUE(fs::exists(node_modules() / "playwright-core")) << "playwright-core is missing: run scripts/deps.sh";
  ASSERT_TRUE(fs::exists(fs::path(ZV_SOURCE_DIR) / "static/vendor/leaflet/leaflet.js"))
      << "the vendored browser libraries are missing: run scripts/deps.sh";

  const fs::path shots = fs::path(::testing::TempDir()) / "zv_wizard_browser";
  fs::create_directories(shots);
  const std::string title = "My <b>chess</b> & \"games\" </script>";
  const auto run = testing::run_child({
      .program = "/usr/bin/node",
      .cwd = std::string(ZV_SOURCE_DIR) + "/tests/browser",
      .env = {{"NODE_PATH", node_modules().string()}, {"HOME", shots.string()}, {"PATH", "/usr/bin:/bin"}},
      .time_limit = std::chrono::seconds(120),
      .args = {"wizard_walk.js", site->server().base_url(), shots.string(), title},
  });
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

}  // namespace
}  // namespace zv
