/*
 * Builds a wizard fixture in dependency order: database first, then key and geocoder, then a
 * configuration that points at all three, and the server last. Tests send requests through the
 * server and compare the outcome with what the session table and the geocoder recorded. Teardown
 * starts with the server, so what it depends on outlives it.
 */
#pragma once
// The classic wizard's site for route and browser tests: a test database with two hobbies (one
// with a hostile name), two post types, the real "Server" on it, and a loopback geocoder whose
// searches know Berlin and whose reverse answers always name Berlin in Germany.

#include "lib/http_client/loopback_server.hpp"
#include "src/auth/testing/test_keys.hpp"
#include "src/app/state/testing.hpp"
#include "src/repositories/step_session.hpp"
#include "tests/support/pg_test_support.hpp"
#include "tests/support/site_server.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zv::testing {

inline constexpr std::string_view kChessId = "11111111-1111-4111-8111-111111111111";
inline constexpr std::string_view kHostileHobbyId = "22222222-2222-4222-8222-222222222222";
// Holds a tag, an ampersand, double quotes and a closing script tag, so a page that forgets to
// escape it in text, in an attribute or in an inline script gives itself away. It must not contain
// a single quote, because it is pasted into a quoted SQL literal below.
inline constexpr std::string_view kHostileHobbyName = "Ch<b>ess</b> & \"co\" </script>";

inline http_client::testing::Reply wizard_geocoder(const http_client::testing::ReceivedRequest& r) {
  using http_client::testing::Reply;
  // Just the end of the path is compared, since the configured base address adds "/geo" in front.
  // Any other path is answered as a search.
  if (r.path().ends_with("/reverse"))
    return Reply::json(R"({"address":{"city":"Berlin","county":"Mitte","country":"Deutschland","country_code":"de"}})");
  // Doubled braces are fmt's way to write one brace. The label goes through the JSON library,
  // which adds the quotes and escapes. GeoJSON puts longitude first, so Berlin is 13.405, 52.52.
  const auto place = [](std::string_view label, double lon, double lat) {
    return fmt::format(
        R"~({{"type":"Feature","properties":{{"geocoding":{{"place_id":1,"osm_type":"node","osm_id":2,"osm_key":"place","osm_value":"city","type":"city","label":{},"name":"n","country":"c","admin":{{}}}}}},"geometry":{{"type":"Point","coordinates":[{},{}]}}}})~",
        nlohmann::json(std::string(label)).dump(), lon, lat);
  };
  // The trailing "&" makes the whole value match: "q=Berlinale&" finds nothing, and neither does
  // "q=Berlin" as the last parameter. A miss gives an empty feature list, which is still a valid
  // answer.
  const std::string features = r.target.find("q=Berlin&") != std::string::npos
                                   ? place("Berlin, Germany", 13.405, 52.52) + "," + place("Berlin, NH, USA", -71.18, 44.46)
                                   : "";
  return Reply::json(
      R"~({"type":"FeatureCollection","geocoding":{"version":"0.1.0","attribution":"","licence":"ODbL","query":""},"features":[)~" +
      features + "]}");
}

class WizardSite {
 public:
  // nullptr when ZV_PG_HOST is not set.
  static std::unique_ptr<WizardSite> create() {
    auto db = pg_test::TestDatabase::create();
    if (!db) return nullptr;
    // The constructor is private, so make_unique cannot reach it.
    return std::unique_ptr<WizardSite>(new WizardSite(std::move(*db)));
  }
  ~WizardSite() {
    // The server goes first so that it is no longer running when its folder is removed.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  const SiteServer& server() const { return *server_; }
  const pg_test::TestDatabase& db() const { return db_; }
  const http_client::testing::LoopbackServer& geocoder() const { return geocoder_; }
  // The key pair whose public half the server checks sign-in tokens with.
  const auth::testing::RsaTestKey& key() const { return key_; }

  // The session as the table holds it.
  std::optional<StepSession> stored(const std::string& id) const {
    auto rows = db_.query("SELECT data::text FROM add_offer_sessions WHERE id = '" + id + "'");
    if (rows.empty()) return std::nullopt;
    // An absent row gives nullopt, but a row whose content cannot be turned into a session throws,
    // so a test cannot mistake one for the other.
    auto session = step_session_from_json(nlohmann::json::parse(*rows[0][0]));
    if (!session) throw std::runtime_error(session.error());
    return *session;
  }

 private:
  explicit WizardSite(pg_test::TestDatabase db) : db_(std::move(db)) {
    // Chess and the lesson type have Spanish names while the hostile hobby and the meeting type
    // have English ones alone, which gives Spanish pages a case without a translation.
    db_.exec(fmt::format(
        "INSERT INTO hobby (id) VALUES ('{0}'), ('{1}');"
        "INSERT INTO hobby_translation (hobby_id, language_code, name) VALUES "
        "('{0}', 'en', 'Chess'), ('{0}', 'es', 'Ajedrez'), ('{1}', 'en', '{2}');"
        "INSERT INTO post_type (code) VALUES ('lesson'), ('meeting');"
        "INSERT INTO post_type_translation (post_type_code, language_code, name) VALUES "
        "('lesson', 'en', 'Lesson'), ('meeting', 'en', 'Meeting'), ('lesson', 'es', 'Clase')",
        kChessId, kHostileHobbyId, kHostileHobbyName));
    // Process id and database name together keep the folders of tests running side by side apart.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("zv_wizard_site_{}_{}", ::getpid(), db_.name());
    std::filesystem::create_directories(dir_);
    auto config = offline_state_config(dir_);
    config->database_config = db_.config();
    config->available_languages_config = {"en", "es"};
    config->client_ip_header_config = "x-forwarded-for";
    config->clerk_config.token_cookie = "__session";
    config->clerk_config.public_key = key_.public_spki;
    config->mapsco_config = {geocoder_.base_url() + "/geo", "zelvora-wizard-test", "k"};
    config->asset_config.asset_path = std::string(ZV_SOURCE_DIR) + "/static";
    config->asset_config.aspect_ratio = 16.0 / 9.0;
    config->add_offer_session_config.ttl_minutes = 30;
    config->page_assets_config.clerk_frontend_url = "/static/dev-clerk";
    // This comes last because the server is built from the finished configuration.
    server_ = std::make_unique<SiteServer>(config);
  }

  // The order matters: members are destroyed from the bottom up, so database, key and geocoder
  // outlast the server.
  pg_test::TestDatabase db_;
  auth::testing::RsaTestKey key_ = auth::testing::make_rsa_test_key();
  http_client::testing::LoopbackServer geocoder_{wizard_geocoder};
  std::filesystem::path dir_;
  std::unique_ptr<SiteServer> server_;
};

}  // namespace zv::testing
