// The browser bundle's server-function client against the built server: node runs the
// client's tests (web/test/server) with the server's address, while the server runs on a
// seeded database with the geocoding stand-in behind it, and with hashed bundle names on.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "lib/ip2location/test_db.hpp"
#include "tests/process/child.hpp"
#include "tests/support/pg_test_support.hpp"

namespace zv {
namespace {

namespace fs = std::filesystem;

// Two child processes run at once: the geocoder comes first because its port goes into the
// server's environment, then the server, then node with the client tests. The verdict comes from
// node's exit status and its printed summary.
TEST(WebClient, ServerFunctionsAnswerTheBundlesClient) {
  auto db = pg_test::TestDatabase::create({.seed = true});
  if (!db) GTEST_SKIP() << "ZV_PG_HOST is not set";
  const fs::path source(ZV_SOURCE_DIR);
  // The process id keeps parallel runs apart. A failed ASSERT returns before the remove_all at the
  // end, so a leftover directory can meet a reused id; overwrite_existing lets the copy succeed
  // then.
  const fs::path dir = fs::temp_directory_path() / ("zv_web_client_" + std::to_string(::getpid()));
  fs::create_directories(dir / "config");
  fs::copy_file(source / "config/app.yml", dir / "config/app.yml", fs::copy_options::overwrite_existing);
  std::ofstream(dir / "public.pem") << "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n";
  const auto geo = dir / "ip2location.bin";
  ASSERT_TRUE(ip2location::test_db::write(geo, ip2location::test_db::build(ip2location::test_db::sample_rows())));

  testing::RunningChild geocoder({ZV_NODE, dir.string(), {}, std::chrono::seconds(120),
                                  testing::ChildOptions::Stdin::OpenPipe,
                                  {(source / "scripts/geocoder-standin.js").string(), "0"}});
  // "/\n" ends the address line, so the search below sees the whole port number and not a
  // half-written one.
  ASSERT_TRUE(geocoder.wait_for_output("/\n", std::chrono::seconds(20))) << geocoder.out();
  std::smatch port;
  ASSERT_TRUE(std::regex_search(geocoder.out(), port, std::regex(R"(127\.0\.0\.1:(\d+)/)"))) << geocoder.out();

  // Picked here and not read from output, because the server (SITE_ADDR) and the client
  // (ZV_APP_URL) must be given the same address.
  const auto site = "127.0.0.1:" + std::to_string(testing::free_port());
  const auto& database = db->config();
  testing::RunningChild server({ZV_SERVER_BINARY, dir.string(),
                                {{"RADAV__CLERK_CONFIG__PUBLIC_KEY_PATH", (dir / "public.pem").string()},
                                 {"RADAV__IP2LOC_DB_PATH", geo.string()},
                                 {"RADAV__DATABASE_CONFIG__HOST", database.host},
                                 {"RADAV__DATABASE_CONFIG__PORT", std::to_string(database.port)},
                                 {"RADAV__DATABASE_CONFIG__USER", database.user},
                                 {"RADAV__DATABASE_CONFIG__DB_NAME", database.db_name},
                                 {"RADAV__MAPSCO_CONFIG__BASE_URL", "http://127.0.0.1:" + port[1].str()},
                                 {"RADAV__SERVER_CONFIG__PORT", "0"},
                                 {"SITE_ADDR", site},
                                 {"SITE_ROOT", ZV_SITE_ROOT},
                                 {"SITE_HASH_FILES", "true"},
                                 {"NO_COLOR", "1"}},
                                std::chrono::seconds(120),
                                testing::ChildOptions::Stdin::OpenPipe});
  // Node must not send requests before the server has reached this message.
  ASSERT_TRUE(server.wait_for_output("App server waiting for shutdown signal", std::chrono::seconds(20)))
      << server.out();

  std::vector<std::string> args{"--test"};
  // The list is comma-separated: "a.js,b.js" makes the arguments --test a.js b.js.
  std::istringstream tests(ZV_WEB_SERVER_TESTS);
  for (std::string file; std::getline(tests, file, ',');) args.push_back(file);
  auto run = testing::run_child({ZV_NODE, dir.string(),
                                 {{"ZV_APP_URL", "http://" + site}, {"ZV_WEB_BUNDLE", ZV_WEB_BUNDLE}},
                                 std::chrono::seconds(90), testing::ChildOptions::Stdin::EmptyPipe, args});
  // Gathers late server output for the failure message below.
  server.drain(std::chrono::milliseconds(50));
  EXPECT_EQ(run.exit_status, std::optional<int>(0)) << run.out << run.err << "\n--- server\n" << server.out();
  EXPECT_NE(run.out.find("# fail 0"), std::string::npos) << run.out;
  // Node exits with 0 even when tests were skipped, so the exit status alone would let a skipped
  // test pass.
  EXPECT_NE(run.out.find("# skipped 0"), std::string::npos) << run.out;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zv
