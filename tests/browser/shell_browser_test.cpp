// The front end's shell in headless Chromium against a real "App server": the signed-out login
// button, a person signed in with a "__session" token signed by the test key (name, badge, dots,
// dropdown, sign-out), the language filter, link navigation, and the signed-in regions compared
// with what the server's views write for the same user.

#include "src/app/servers/app_router.hpp"
#include "src/front/app.hpp"
#include "src/front/views.hpp"
#include "src/server_functions/page_services.hpp"

#include "lib/http/server.hpp"
#include "src/auth/testing/test_keys.hpp"
#include "src/auth/token_signing.hpp"
#include "tests/process/child.hpp"
#include "tests/support/pg_test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace zv {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// ZV_NODE_MODULES, when set, takes the place of the source tree's tests/node/node_modules, for the
// package check below as well as for the walks' NODE_PATH.
fs::path node_modules() {
  const char* env = std::getenv("ZV_NODE_MODULES");
  return env ? fs::path(env) : fs::path(ZV_SOURCE_DIR) / "tests/node/node_modules";
}

// Runs the app server inside the test process, on a second thread, while Node scripts drive the
// browser from child processes. The first three walks use only the running server; the fourth also
// needs a file of expected markup, which the test renders by calling the view functions directly.
// Results are collected first and judged after the server thread has been joined.
TEST(ShellBrowser, SignInStateUserMenuLanguageFilterAndLinkNavigation) {
  auto db = pg_test::TestDatabase::create();
  if (!db) GTEST_SKIP() << "ZV_PG_HOST is not set";
  // Only a missing database skips the test; a missing browser, package or bundle fails it, before
  // any server or thread has been started.
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "Debian's chromium is missing: run scripts/deps.sh";
  ASSERT_TRUE(fs::exists(node_modules() / "playwright-core")) << "playwright-core is missing: run scripts/deps.sh";
  const fs::path site_root = fs::path(ZV_SOURCE_DIR) / "target/site";
  ASSERT_TRUE(fs::exists(site_root / "pkg/hobby.js")) << "the browser bundle is missing: build web_bundle";
  // The provider_user_id must equal the user_id claim signed below, since that pair ties the token
  // to this row.
  db->exec("INSERT INTO \"user\" (provider_user_id, first_name, last_name, last_log_in, display_name, notify_by_email,"
           " user_name, email, id) VALUES ('user_ann', 'Ann', 'Lee', now(), 'Ann', false, 'ann', NULL,"
           " '33333333-3333-4333-8333-333333333333')");

  asio::io_context io;
  auto pool = db::Pool::create(io.get_executor(), db::postgres_config(db->config()), std::nullopt, 4);
  const auto key = auth::testing::make_rsa_test_key();
  servers::AppServerState app;
  app.app_state.publishable_key = "pk_test_local";
  // The service gets the public half of the key whose private half signs the token below, so the
  // two must come from the same make_rsa_test_key call.
  app.app_state.services.auth = std::make_shared<server_functions::AuthServiceImpl>(
      key.public_spki, std::make_shared<repo::UserRepository>(pool));
  app.site.site_root = site_root.string();
  // Port 0 lets the system choose a free port; the real one is read back from local_endpoint()
  // when the base URL is built.
  auto server = http::Server::bind(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                   servers::build_app_router(app, pool));
  ASSERT_TRUE(server) << server.error().message;
  (*server)->start();
  // The walks block the test thread until Node exits, so requests have to be served from another
  // one. The work guard keeps run() from returning while no request is pending.
  std::thread io_thread([&] {
    auto guard = asio::make_work_guard(io);
    io.run();
  });

  nlohmann::json claims{{"sub", "s"}, {"user_id", "user_ann"}};
  // The exp claim of a JWT counts whole seconds since the Unix epoch, hence the cast.
  claims["exp"] = std::chrono::duration_cast<std::chrono::seconds>(
                      (std::chrono::system_clock::now() + std::chrono::minutes(10)).time_since_epoch())
                      .count();
  const auto token = *auth::sign_rs256_token(key.private_pkcs8, claims);
  const auto base = fmt::format("http://127.0.0.1:{}", (*server)->local_endpoint().port());
  // NODE_PATH lets the scripts load packages from outside their own directory. The child's result
  // is returned unchecked, so a failed walk does not keep the later ones from running.
  const auto walk = [&](std::vector<std::string> args) {
    return testing::run_child({
        .program = "/usr/bin/node",
        .cwd = std::string(ZV_SOURCE_DIR) + "/tests/browser",
        .env = {{"NODE_PATH", node_modules().string()}, {"HOME", ::testing::TempDir()}, {"PATH", "/usr/bin:/bin"}},
        .time_limit = std::chrono::seconds(240),
        .args = std::move(args),
    });
  };
  const auto run = walk({"shell_walk.js", base, token});
  const auto parity = walk({"parity_walk.js", base});
  const auto nav_run = walk({"nav_walk.js", base, token});

  // What the server's views write for Ann signed in on /es/ (she has unread messages and
  // notifications), for the browser to compare its regions with.
  const server_functions::AppState es_state;
  // Built from the same site settings as the running server, so that asset references in both
  // markups start from the same configuration.
  const auto es_assets = front::build_shell_assets(app.site);
  const http::Request es_request(http::Method::get, "/es/");
  front::PageContext es_context(es_request, es_state, es_assets);
  // The name joins first_name and last_name of the inserted row, not its display_name, which is
  // just "Ann".
  const front::CurrentUserView ann{"Ann Lee", std::nullopt, true, true};
  const auto items = front::nav_items("/es/", es_context);
  auto markup = [](auto&& write) { return html::render_pieces(write); };
  // Each view is rendered in two variants, chosen by its last argument: the menu closed and open,
  // the navigation for header and bottom. The keys are what the walk script receives in the JSON
  // file.
  const nlohmann::json expected{
      {"menu_closed", markup([&](html::Writer& w) { front::user_menu(w, es_context, ann); })},
      {"menu_open", markup([&](html::Writer& w) { front::user_menu(w, es_context, ann, true); })},
      {"header_nav", markup([&](html::Writer& w) { front::main_nav(w, es_context, items, ann, false); })},
      {"bottom_nav", markup([&](html::Writer& w) { front::main_nav(w, es_context, items, ann, true); })},
  };
  const auto expected_file = fs::path(::testing::TempDir()) / "zv-signed-in-regions.json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // next walk is given its path.
  std::ofstream(expected_file) << expected.dump();
  const auto signed_in_run = walk({"signed_in_parity_walk.js", base, token, expected_file.string()});
  (*server)->stop();
  // The work guard would keep run() going forever; stop() makes it return, and without that join()
  // would hang.
  io.stop();
  io_thread.join();
  // Checked only now because a fatal assertion before the join would return with the thread still
  // joinable, and destroying such a std::thread terminates the process.
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_EQ(parity.exit_status, 0) << parity.out << parity.err;
  EXPECT_EQ(nav_run.exit_status, 0) << nav_run.out << nav_run.err;
  EXPECT_EQ(signed_in_run.exit_status, 0) << signed_in_run.out << signed_in_run.err;
}

}  // namespace
}  // namespace zv
