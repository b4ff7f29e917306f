#pragma once
// The configuration record, read once at start-up from ".env", "config/app.yml" and the
// "RADAV__" environment overrides, then shared read-only.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::config {

enum class Environment { Dev, Smoke, Integration, Prod };
std::string_view environment_name(Environment e);  // "Dev", "Smoke", ...

struct ServerConfig {
  std::uint16_t port = 0;
  std::string host;
  std::uint8_t request_size_limit = 0;  // MiB
  // Connections each of the two servers keeps open at once; optional, at least 1. Start-up
  // lowers it to what the descriptor limit leaves beside the pools.
  std::uint64_t max_connections = 4096;
  // What one client address (an IPv6 one by its /64 network) may hold of them; optional, at
  // least 1.
  std::uint64_t max_connections_per_address = 256;
  // Peers that stand for many clients, the proxy in front: held to max_connections only, as the
  // proxy limits its own clients per address. Optional; IP literals, comma-separated.
  std::vector<std::string> proxy_addresses;
};

struct AssetConfig {
  double aspect_ratio = 0;
  std::string asset_path;
};

struct DatabaseConfig {
  std::string db_name;
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::optional<std::string> password;
};

struct ClerkConfig {
  std::string public_key;  // replaced by the content of public_key_path while loading
  std::string public_key_path;
  std::string token_cookie;
  std::string publishable_key;
};

struct CdnFtpConfig {
  std::string hostname;
  std::string user;
  std::string password;
  std::string offer_images_dir;
  std::string unverified_offer_images_dir;
  std::uint16_t port = 0;
};

struct S3Config {
  std::string endpoint;
  std::string region;
  std::string access_key_id;
  std::string secret_access_key;
  std::string offer_images_bucket;
  std::string unverified_offer_images_bucket;
  bool force_path_style = false;
};

struct AdminAreaConfig {
  std::string password_hash;
  std::string admin_email;
  std::uint8_t session_timeout_minutes = 0;
  std::string cookie_name;
};

struct AddOfferSessionConfig {
  std::uint32_t ttl_minutes = 0;
};

struct JobQueueConfig {
  std::uint64_t poll_interval_ms = 0;
  std::uint64_t batch_size = 0;
  std::uint64_t lease_window_secs = 0;
  std::uint64_t heartbeat_interval_secs = 0;  // at least 1
  std::uint32_t max_attempts = 0;
};

struct SessionCacheConfig {
  std::uint64_t add_offer_max_capacity = 0;
  std::uint64_t admin_max_capacity = 0;
  std::uint64_t write_back_queue_capacity = 0;
  std::uint64_t shutdown_drain_deadline_secs = 0;
};

// How long each process keeps a language's hobby names that the wizard's popular hobbies are
// picked from. Optional section; at least 1 second, a day at most.
struct PopularHobbiesConfig {
  std::uint64_t refresh_interval_secs = 60;
};

// How long and how many of the hobby prefix search's answers each process keeps. Optional
// section; both at least 1.
struct HobbySearchCacheConfig {
  std::uint64_t time_to_live_secs = 60;
  std::uint64_t capacity = 2048;
};

// How much memory the classic step 4's picture work (decoding, cropping and encoding) may hold,
// all uploads together. Optional section; at least 1 MiB.
struct ImageProcessingConfig {
  std::uint64_t memory_budget_mib = 1024;
  std::uint64_t memory_budget_bytes() const;  // saturated at the largest byte count
};

// At most how many names one hobby prefix search answers, first by name. Optional section; at
// least 1.
struct HobbySearchConfig {
  std::uint64_t max_names = 100;
};

struct TelemetryConfig {
  std::string otlp_endpoint;
  std::map<std::string, std::string> otlp_headers;
  std::uint64_t buffer_size = 2048;
};
TelemetryConfig telemetry_config_default();

struct FlashConfig {
  bool secure = false;
};

struct LanguagelayerConfig {
  std::string base_url;
  std::string access_key;
};

struct MapboxConfig {
  std::string base_url;
  std::string api_key;
};

struct NominatimConfig {
  std::string base_url;
  std::string user_agent;
};

struct MapscoConfig {
  std::string base_url;
  std::string user_agent;
  std::string api_key;
};

enum class LakeraConfidenceLevel { L1Confident, L2VeryLikely, L3Likely, L4LessLikely, L5Unlikely, NoLevel };
int lakera_severity(LakeraConfidenceLevel level);                          // 5 .. 0
std::string_view lakera_level_config_name(LakeraConfidenceLevel level);    // "l1_confident"
std::string_view lakera_level_log_name(LakeraConfidenceLevel level);       // "L1Confident"
std::optional<LakeraConfidenceLevel> parse_lakera_level(std::string_view name);

struct LakeraConfig {
  std::string api_endpoint;
  std::string api_key;
  std::uint64_t timeout_secs = 0;
  std::map<std::string, LakeraConfidenceLevel> category_thresholds;
};

struct OpenAIConfig {
  std::string api_key;
  std::optional<std::uint32_t> max_retry_attempts;
  std::optional<std::uint64_t> timeout_secs;
  std::string base_url = "https://api.openai.com";  // moderation endpoint base; loopback in tests
};

struct HobbyValidationConfig {
  std::string api_key;
  std::string model;
  std::string base_url;
  std::optional<std::uint64_t> timeout_secs;
};

struct TogetherAIConfig {
  std::string api_key;
  std::string base_url;
  std::string model;
  std::optional<std::uint64_t> timeout_secs;
};

struct BorderlineDuplicateConfig {
  std::string api_key;
  std::string base_url;
  std::string model = "gpt-4o";
  std::optional<float> temperature;
  std::optional<std::uint64_t> timeout_secs;
};

struct NlpCloudConfig {
  std::string api_key;
  std::string base_url;
  std::string model;
  std::optional<std::uint64_t> timeout_secs;
};

struct OfferHobbyRelevanceConfig {
  std::string api_key;
  std::string base_url;
  std::string model;
  std::optional<std::uint64_t> timeout_secs;
};

// Where the server-rendered pages load their browser libraries and hosted scripts from. Every
// member is optional; the defaults are the pinned copies this server serves under /static.
struct PageAssetsConfig {
  std::string htmx_url = "/static/vendor/htmx.org/htmx.min.js";
  std::string htmx_response_targets_url = "/static/vendor/htmx-ext-response-targets/response-targets.js";
  std::string alpine_collapse_url = "/static/vendor/@alpinejs/collapse/cdn.min.js";
  std::string alpine_url = "/static/vendor/alpinejs/cdn.min.js";
  std::string leaflet_js_url = "/static/vendor/leaflet/leaflet.js";
  std::string leaflet_css_url = "/static/vendor/leaflet/leaflet.css";
  std::string cropper_js_url = "/static/vendor/cropperjs/cropper.min.js";
  std::string cropper_css_url = "/static/vendor/cropperjs/cropper.min.css";
  // The sign-in service's front-end address; its script is this followed by
  // "/npm/@clerk/clerk-js@latest/dist/clerk.browser.js".
  std::string clerk_frontend_url;
  std::string logo_url = "/static/logo.svg";  // 100 by 50 pixels
  // The wizard map's tile URL template ({z}, {x}, {y}); blank shows no tiles. The default is
  // one plain local tile, so nothing is fetched from a tile server unless this is set.
  std::string map_tile_url = "/static/map-tile.svg";
  bool operator==(const PageAssetsConfig&) const = default;
};

struct AppConfig {
  ServerConfig server_config;
  AssetConfig asset_config;
  std::vector<std::string> available_languages_config;
  Environment environment_config = Environment::Dev;
  DatabaseConfig database_config;
  std::string ip2loc_db_path;
  std::string client_ip_header_config;
  LanguagelayerConfig languagelayer_config;
  MapboxConfig mapbox_config;
  NominatimConfig nominatim_config;
  MapscoConfig mapsco_config;
  std::vector<std::string> live_reload_watch_paths;
  ClerkConfig clerk_config;
  CdnFtpConfig cdn_ftp_config;
  S3Config s3_config;
  AdminAreaConfig admin_area_config;
  AddOfferSessionConfig add_offer_session_config;
  JobQueueConfig job_queue_config;
  SessionCacheConfig session_cache_config;
  PopularHobbiesConfig popular_hobbies_config;  // optional section
  HobbySearchCacheConfig hobby_search_cache_config;  // optional section
  ImageProcessingConfig image_processing_config;  // optional section
  HobbySearchConfig hobby_search_config;             // optional section
  TelemetryConfig telemetry_config;
  FlashConfig flash_config;
  LakeraConfig lakera_config;
  OpenAIConfig openai_config;
  HobbyValidationConfig hobby_validation_config;
  TogetherAIConfig together_ai_config;
  BorderlineDuplicateConfig borderline_duplicate_config;
  NlpCloudConfig nlpcloud_config;
  OfferHobbyRelevanceConfig offer_hobby_relevance_config;
  bool enable_local_dev_mode = false;
  PageAssetsConfig page_assets_config;  // optional section
};

struct ConfigError {
  std::string message;
};

// The whole loading procedure: ".env", the working-directory rule, the file, the overrides,
// the conversion, the public-key file. Sets environment variables and may change directory.
std::expected<AppConfig, ConfigError> load_app_config();

// The pieces, for tests and for tools that want a config from elsewhere.
void load_dotenv_from(const std::string& start_dir);
std::expected<AppConfig, ConfigError> load_app_config_from_text(std::string_view yaml_text,
                                                                const std::vector<std::pair<std::string, std::string>>& env);
std::expected<double, std::string> parse_aspect_ratio(std::string_view text);

}  // namespace zv::config
