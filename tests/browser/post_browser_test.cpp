// The post page in headless Chromium against the built server on a seeded database: a person
// walks the hobby step to step 2 and back (post_walk.js), and each step's server markup equals
// what the bundle builds from the same state, in two languages (post_parity_walk.js).

#include "lib/ip2location/test_db.hpp"
#include "tests/process/child.hpp"
#include "tests/support/pg_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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

TEST(PostBrowser, HobbyStepWalkAndServerBrowserParity) {
  auto db = pg_test::TestDatabase::create({.seed = true});
  if (!db) GTEST_SKIP() << "ZV_PG_HOST is not set";
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "Debian's chromium is missing: run scripts/deps.sh";
  ASSERT_TRUE(fs::exists(node_modules() / "playwright-core")) << "playwright-core is missing: run scripts/deps.sh";
  ASSERT_TRUE(fs::exists(fs::path(ZV_SITE_ROOT) / "pkg/hobby.js")) << "the browser bundle is missing: build web_bundle";
  db->exec("INSERT INTO hobby (id) VALUES ('0d7c2a44-8f4e-4c3b-9a61-5b2f0e7d1c90')");
  db->exec(fmt::format("INSERT INTO hobby_translation (hobby_id, language_code, name, usage_count) VALUES "
                       "('0d7c2a44-8f4e-4c3b-9a61-5b2f0e7d1c90', 'en', '{}', 0)",
                       kHostileName));

  const fs::path source(ZV_SOURCE_DIR);
  const fs::path dir = fs::temp_directory_path() / ("zv_post_browser_" + std::to_string(::getpid()));
  fs::create_directories(dir / "config");
  fs::copy_file(source / "config/app.yml", dir / "config/app.yml", fs::copy_options::overwrite_existing);
  std::ofstream(dir / "public.pem") << "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n";
  const auto geo = dir / "ip2location.bin";
  ASSERT_TRUE(ip2location::test_db::write(geo, ip2location::test_db::build(ip2location::test_db::sample_rows())));

  const auto site = "127.0.0.1:" + std::to_string(testing::free_port());
  const auto& database = db->config();
  testing::RunningChild server({ZV_SERVER_BINARY, dir.string(),
                                {{"RADAV__CLERK_CONFIG__PUBLIC_KEY_PATH", (dir / "public.pem").string()},
                                 {"RADAV__IP2LOC_DB_PATH", geo.string()},
                                 {"RADAV__DATABASE_CONFIG__HOST", database.host},
                                 {"RADAV__DATABASE_CONFIG__PORT", std::to_string(database.port)},
                                 {"RADAV__DATABASE_CONFIG__USER", database.user},
                                 {"RADAV__DATABASE_CONFIG__DB_NAME", database.db_name},
                                 {"RADAV__SERVER_CONFIG__PORT", "0"},
                                 {"SITE_ADDR", site},
                                 {"SITE_ROOT", ZV_SITE_ROOT},
                                 {"NO_COLOR", "1"}},
                                std::chrono::seconds(180),
                                testing::ChildOptions::Stdin::OpenPipe});
  ASSERT_TRUE(server.wait_for_output("App server waiting for shutdown signal", std::chrono::seconds(20)))
      << server.out();

  const auto base = "http://" + site;
  const auto walk = [&](std::vector<std::string> args) {
    return testing::run_child({
        .program = ZV_NODE,
        .cwd = std::string(ZV_SOURCE_DIR) + "/tests/browser",
        .env = {{"NODE_PATH", node_modules().string()}, {"HOME", dir.string()}, {"PATH", "/usr/bin:/bin"}},
        .time_limit = std::chrono::seconds(120),
        .args = std::move(args),
    });
  };
  const auto run = walk({"post_walk.js", base, std::string(kChessId), std::string(kHostileName)});
  const auto parity = walk({"post_parity_walk.js", base});
  server.drain(std::chrono::milliseconds(50));
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err << "\n--- server\n" << server.out();
  EXPECT_EQ(parity.exit_status, 0) << parity.out << parity.err;
  // The server's side of the walk: the hobby accepted, then the name its sanitiser shortened refused.
  EXPECT_NE(server.out().find(fmt::format("accept: Hobby(HobbyId(HobbyId(\"{}\")))", kChessId)), std::string::npos)
      << server.out();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zv
