/*
 * Fills in just the settings that building a state needs without any peer; callers add what their
 * test is about.
 */
#include "src/app/state/testing.hpp"

#include "lib/ip2location/test_db.hpp"

namespace zv::testing {

std::shared_ptr<config::AppConfig> offline_state_config(const std::filesystem::path& dir) {
  auto config = std::make_shared<config::AppConfig>();
  config->database_config = {"postgres", "127.0.0.1", 1, "postgres", std::nullopt};
  config->s3_config = {"http://127.0.0.1:1", "us-east-1", "test-key", "test-secret", "offer-images",
                       "unverified-offer-images", true};
  config->ip2loc_db_path = (dir / "geo.bin").string();
  // The build opens this file first and throws if it cannot, so it must be written now, into a
  // directory that already exists.
  ip2location::test_db::write(config->ip2loc_db_path, ip2location::test_db::build(ip2location::test_db::sample_rows()));
  return config;
}

}  // namespace zv::testing
