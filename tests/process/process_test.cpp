#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/process/child.hpp"

namespace zv {
namespace {

namespace fs = std::filesystem;

// A working directory with the local-run configuration and a public key file, as the server
// finds it in a deployment.
class ServerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zv_process_" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "config");
    fs::copy_file(fs::path(ZV_SOURCE_DIR) / "config/app.yml", dir_ / "config/app.yml",
                  fs::copy_options::overwrite_existing);
    std::ofstream(dir_ / "public.pem") << "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  testing::ChildResult run(std::vector<std::pair<std::string, std::string>> env) {
    env.emplace_back("RADAV__CLERK_CONFIG__PUBLIC_KEY_PATH", (dir_ / "public.pem").string());
    env.emplace_back("NO_COLOR", "1");
    return testing::run_child({ZV_SERVER_BINARY, dir_.string(), std::move(env)});
  }

  fs::path dir_;
};

TEST_F(ServerProcess, BrokenConfigurationStopsWithTheKeyNamedAndStatusTwo) {
  struct Case {
    std::pair<std::string, std::string> override;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"RADAV__SERVER_CONFIG__PORT", "port"}, "for key `server_config.port`"},
      {{"RADAV__ENVIRONMENT_CONFIG", "Staging"}, "unknown variant `Staging`"},
      {{"RADAV__SESSION_CACHE_CONFIG__WRITE_BACK_QUEUE_CAPACITY", "0"}, "room for at least one op"},
  };
  for (const auto& c : cases) {
    auto r = run({c.override});
    ASSERT_TRUE(r.exit_status.has_value()) << c.message;
    EXPECT_EQ(*r.exit_status, 2) << r.err;
    EXPECT_TRUE(r.err.starts_with("fatal: ")) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Starting server"), std::string::npos) << r.out;
  }
}

TEST_F(ServerProcess, MissingConfigurationFileIsFatal) {
  fs::remove(dir_ / "config/app.yml");
  auto r = run({});
  ASSERT_TRUE(r.exit_status.has_value());
  EXPECT_EQ(*r.exit_status, 2);
  EXPECT_NE(r.err.find("config/app.yml"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zv
