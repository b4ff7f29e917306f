/*
 * Checks how the router state and the page services are joined, using a state built from offline
 * settings. Most of the assertions compare handles or addresses, not contents, because the point
 * is that the copies share objects instead of duplicating them. The remaining tests cover the
 * flash key drawn by each build and the failure of the start-up when the object store is
 * misconfigured.
 */
#include "src/app/state/app_state.hpp"

#include "src/app/state/testing.hpp"
#include "src/server_functions/page_services.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace zv::server_functions {
namespace {

namespace fs = std::filesystem;

class AppStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zv_app_state_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // Starts from settings that need no peer; the lines below add only the values that the tests
    // read back or that the build needs.
    auto config = testing::offline_state_config(dir_);
    config->available_languages_config = {"en"};
    config->admin_area_config.session_timeout_minutes = 5;
    config->session_cache_config.admin_max_capacity = 10;
    config->add_offer_session_config.ttl_minutes = 42;
    config->clerk_config.publishable_key = "pk_test_123";
    config->clerk_config.public_key = "-----BEGIN PUBLIC KEY-----";
    config->mapsco_config = {"https://geocode.example", "zelvora-test", "geo-key"};
    // From here on the settings are reachable only as const, so a test that wants others has to
    // build its own copy.
    config_ = config;
  }
  void TearDown() override { fs::remove_all(dir_); }

  ServerState build() { return build(config_); }
  // A returned error is rethrown as a runtime_error, the type that the build throws for its other
  // failures, so tests handle one kind of failure only.
  ServerState build(std::shared_ptr<const config::AppConfig> config) {
    auto [sender, receiver] = WriteBackQueue::create(4);
    auto state = build_server_state(config, io_.get_executor(), std::move(sender));
    if (!state) throw std::runtime_error(app_error_to_string(state.error()));
    return std::move(*state);
  }

  boost::asio::io_context io_;
  fs::path dir_;
  std::shared_ptr<const config::AppConfig> config_;
};

TEST_F(AppStateTest, ServicesShareTheObjectsOfTheRouterState) {
  ServerState state = build();
  ServerState clone = state;
  // Both records are copied before the checks, and the assertions mix originals and copies, so a
  // copy that cloned an object instead of sharing it would show up.
  AppState app = build_app_state(state, *config_);
  AppState app_clone = app;

  // The record holds its services behind their interfaces. The casts reach the concrete classes,
  // whose fields can be compared, and give null for another type, which the assertion below
  // catches.
  const auto* add_offer_session = dynamic_cast<const AddOfferSessionServiceImpl*>(app_clone.services.add_offer_session.get());
  const auto* describe = dynamic_cast<const DescribeServiceImpl*>(app.services.describe.get());
  const auto* hobby = dynamic_cast<const HobbyServiceImpl*>(app.services.hobby.get());
  const auto* auth = dynamic_cast<const AuthServiceImpl*>(app.services.auth.get());
  const auto* geo_service = dynamic_cast<const GeoServiceImpl*>(app.services.geo.get());
  ASSERT_TRUE(add_offer_session && describe && hobby && auth && geo_service);

  // A session cached through one copy is known to every other copy and to the services.
  clone.admin_session_repository->cache().insert("session-1", {});
  // The entry went in through the clone and is read through the original, so the two must hold one
  // cache.
  EXPECT_TRUE(state.admin_session_repository->cache().get("session-1").has_value());

  // One geocoding client behind both handles; the geo service's copy shares its HTTP client.
  EXPECT_EQ(state.geocoder.get(), state.geocoder_alias.get());
  const auto& geo = geo_service->geocoder;
  EXPECT_EQ(geo.base_url(), "https://geocode.example");
  EXPECT_EQ(geo.user_agent(), "zelvora-test");
  EXPECT_EQ(geo.api_key(), "geo-key");
  // Compares addresses: the service has its own client object, but the HTTP client inside is the
  // very same one.
  EXPECT_EQ(&geo.http(), &state.geocoder->http());

  EXPECT_EQ(add_offer_session->add_offer_session_repository, state.add_offer_session_repository);
  EXPECT_EQ(add_offer_session->publish.sessions, state.add_offer_session_repository);
  EXPECT_EQ(add_offer_session->publish.object_store, state.object_store);
  EXPECT_EQ(add_offer_session->publish.config, state.config);
  EXPECT_EQ(add_offer_session->publish.jobs, state.jobs_repository);
  EXPECT_EQ(describe->add_offer_session_repository, state.add_offer_session_repository);
  EXPECT_EQ(hobby->hobby_repository, state.hobby_repository);
  EXPECT_EQ(auth->user_repository, state.user_repository);
  EXPECT_EQ(auth->public_key, "-----BEGIN PUBLIC KEY-----");
  EXPECT_EQ(app.publishable_key, "pk_test_123");
  EXPECT_EQ(app.ttl_minutes, 42u);
}

TEST_F(AppStateTest, EveryBuildDrawsItsOwnFlashKey) {
  auto first = build();
  auto second = build();
  // The keys are 64 random bytes, so two builds agreeing by chance is practically impossible.
  EXPECT_NE(first.flash_key, second.flash_key);
  EXPECT_NE(first.flash_key, decltype(first.flash_key){});
}

TEST_F(AppStateTest, AnUnusableObjectStoreSettingStopsTheStart) {
  // A copy, so the fixture's shared settings stay as they were.
  auto config = std::make_shared<config::AppConfig>(*config_);
  config->s3_config.access_key_id = "";
  try {
    build(config);
    FAIL() << "the state was built";
  } catch (const std::runtime_error& e) {
    // Several steps of the build can throw; this text ties the failure to the object store step.
    EXPECT_NE(std::string(e.what()).find("create object store client"), std::string::npos) << e.what();
    // "test-secret" is the secret key in the offline settings. It must not leak into an error that
    // may end up in a log.
    EXPECT_EQ(std::string(e.what()).find("test-secret"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace zv::server_functions
