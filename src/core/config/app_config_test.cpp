/*
 * Checks how configuration text and override pairs become an AppConfig or an error message, and
 * also covers the aspect ratio parser and the ".env" loader. The fixture reads config/app.yml into
 * a string; a test adds override pairs or cuts text out of that string, loads it, and compares the
 * fields or the message. The cuts look for exact text, so changing a value, an indent or the order
 * of keys in that file can fail a test here. Overrides are passed as a list, while the ".env" test
 * works on real process variables.
 */
#include "src/core/config/app_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace zv::config {
namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

// A file that cannot be opened gives an empty string rather than an error, so the caller has to
// check for emptiness.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The local-run configuration is the fixture: it names every section, so a test changes
// one key through an override and sees the effect of exactly that key.
class AppConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    yaml_ = read_file(fs::path(ZV_SOURCE_DIR) / "config/app.yml");
    // A fatal failure in SetUp keeps the test body from running, so an unreadable file shows up
    // here and not as a puzzling load error later.
    ASSERT_FALSE(yaml_.empty());
    // The process id keeps test processes running at the same time out of each other's directory.
    // Tests within one process run in turn and can reuse the name.
    dir_ = fs::temp_directory_path() / ("zv_config_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    key_path_ = (dir_ / "public.pem").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a load reads it.
    std::ofstream(key_path_) << "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----\n";
  }
  // Runs even when an ASSERT ended the test early, so the key file does not outlive its test.
  void TearDown() override { fs::remove_all(dir_); }

  // Points the key path at the temporary file first, so a load does not depend on the path written
  // in the YAML. The extra pairs follow it, and a later pair for the same key has to win: the
  // failure case with a nonexistent key file relies on that.
  std::expected<AppConfig, ConfigError> load(Env extra = {}) {
    Env env{{"RADAV__CLERK_CONFIG__PUBLIC_KEY_PATH", key_path_}};
    env.insert(env.end(), extra.begin(), extra.end());
    return load_app_config_from_text(yaml_, env);
  }

  // The file without that text (a whole section): what a configuration that leaves it out gives.
  AppConfig load_without(std::string_view text) {
    auto pos = yaml_.find(text);
    // An ASSERT cannot be used in a function that returns a value, so a missing text is recorded
    // as a failure and the erase is guarded separately.
    EXPECT_NE(pos, std::string::npos) << text;
    // Cuts the first match out of yaml_ itself, so the cut lasts for the rest of the test and
    // further calls add to it.
    if (pos != std::string::npos) yaml_.erase(pos, text.size());
    auto loaded = load();
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message;
    // On a failed load the caller gets a default AppConfig. Its fields may well match the expected
    // defaults, but the failure recorded above still fails the test.
    return loaded.value_or(AppConfig{});
  }

  // The text that load() parses. Each test gets its own fixture object and a fresh read, so edits
  // do not leak into the next test.
  std::string yaml_;
  fs::path dir_;
  std::string key_path_;
};

TEST_F(AppConfigTest, LocalFileLoadsAndPublicKeyIsReplacedByFileContent) {
  auto c = load();
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->server_config.port, 8080);
  EXPECT_EQ(c->environment_config, Environment::Dev);
  EXPECT_DOUBLE_EQ(c->asset_config.aspect_ratio, 16.0 / 9.0);
  EXPECT_EQ(c->available_languages_config, (std::vector<std::string>{"en", "es", "pt", "ru", "uk"}));
  // The trailing newline is part of the expected value: the key file's content is taken over
  // untrimmed.
  EXPECT_EQ(c->clerk_config.public_key, "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----\n");
  EXPECT_EQ(c->lakera_config.category_thresholds.at("prompt_attack"), LakeraConfidenceLevel::L2VeryLikely);
  EXPECT_EQ(c->borderline_duplicate_config.model, "gpt-4o");
  // An optional key without a value stays empty and does not turn into 0, which is refused as a
  // time limit.
  EXPECT_FALSE(c->openai_config.timeout_secs.has_value());
}

TEST_F(AppConfigTest, OverridesAreCaseInsensitiveAndTypedByTheTarget) {
  // Double underscores separate the levels and single ones belong to the name. Values arrive as
  // text and take the field's type: "9090" becomes a number, "true" a bool. The last pair has the
  // prefix RADAVX and must be ignored; if it counted, the port could end up as 1.
  auto c = load({{"radav__Server_Config__PORT", "9090"},
                 {"RADAV__ENVIRONMENT_CONFIG", "Prod"},
                 {"RADAV__FLASH_CONFIG__SECURE", "true"},
                 {"RADAV__OPENAI_CONFIG__TIMEOUT_SECS", "12"},
                 {"RADAV__DATABASE_CONFIG__PASSWORD", "s3cret"},
                 {"RADAVX__SERVER_CONFIG__PORT", "1"}});
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->server_config.port, 9090);
  EXPECT_EQ(c->environment_config, Environment::Prod);
  EXPECT_TRUE(c->flash_config.secure);
  EXPECT_EQ(c->openai_config.timeout_secs, 12u);
  EXPECT_EQ(c->database_config.password, "s3cret");
}

TEST_F(AppConfigTest, PageAssetsDefaultToTheServedCopiesAndEachMayBeSet) {
  auto c = load({{"RADAV__PAGE_ASSETS_CONFIG__ALPINE_URL", "https://cdn.example/alpine.js"},
                 {"RADAV__PAGE_ASSETS_CONFIG__MAP_TILE_URL", "https://tiles.example/{z}/{x}/{y}.png"}});
  ASSERT_TRUE(c.has_value()) << c.error().message;
  const auto& assets = c->page_assets_config;
  EXPECT_EQ(assets.alpine_url, "https://cdn.example/alpine.js");
  EXPECT_EQ(assets.map_tile_url, "https://tiles.example/{z}/{x}/{y}.png");
  EXPECT_EQ(PageAssetsConfig{}.map_tile_url, "/static/map-tile.svg");
  EXPECT_EQ(assets.htmx_url, PageAssetsConfig{}.htmx_url);
  EXPECT_EQ(assets.clerk_frontend_url, "/static/dev-clerk");  // the local stand-in of config/app.yml

  auto pos = yaml_.find("page_assets_config:");
  ASSERT_NE(pos, std::string::npos);
  // Without a length, erase removes everything to the end of the text, so a section added below
  // this one would disappear with it.
  yaml_.erase(pos);  // the section is last
  auto without = load();
  ASSERT_TRUE(without.has_value()) << without.error().message;
  // The defaulted operator== compares every member, so a member added later is covered without a
  // change here.
  EXPECT_EQ(without->page_assets_config, PageAssetsConfig{});
}

TEST_F(AppConfigTest, PopularHobbiesRefreshDefaultsToAMinuteAndMayBeSet) {
  auto c = load({{"RADAV__POPULAR_HOBBIES_CONFIG__REFRESH_INTERVAL_SECS", "300"}});
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->popular_hobbies_config.refresh_interval_secs, 300u);

  // The file states the same 60 as the built-in default, so the result alone cannot tell them
  // apart. It is the check in load_without that the text was found which shows the default was
  // used.
  const auto without = load_without("popular_hobbies_config:\n  refresh_interval_secs: 60\n");
  EXPECT_EQ(without.popular_hobbies_config.refresh_interval_secs, 60u);
}

TEST_F(AppConfigTest, HobbySearchCacheDefaultsToAMinuteAndMayBeSet) {
  auto c = load({{"RADAV__HOBBY_SEARCH_CACHE_CONFIG__TIME_TO_LIVE_SECS", "5"},
                 {"RADAV__HOBBY_SEARCH_CACHE_CONFIG__CAPACITY", "10"}});
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->hobby_search_cache_config.time_to_live_secs, 5u);
  EXPECT_EQ(c->hobby_search_cache_config.capacity, 10u);

  const auto without = load_without("hobby_search_cache_config:\n  time_to_live_secs: 60\n  capacity: 2048\n");
  EXPECT_EQ(without.hobby_search_cache_config.time_to_live_secs, 60u);
  EXPECT_EQ(without.hobby_search_cache_config.capacity, 2048u);
}

// One MiB is 2^20 bytes, so 3 gives 3,145,728 and 1024 gives 1,073,741,824. The last check asks
// for 2^50 MiB, or 2^70 bytes, whose low 64 bits are all zero: plain arithmetic would yield a
// budget of 0.
TEST_F(AppConfigTest, ImageMemoryBudgetDefaultsToOneGibibyteAndMayBeSet) {
  auto c = load({{"RADAV__IMAGE_PROCESSING_CONFIG__MEMORY_BUDGET_MIB", "3"}});
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->image_processing_config.memory_budget_bytes(), 3u << 20);

  const auto without = load_without("image_processing_config:\n  memory_budget_mib: 1024\n");
  EXPECT_EQ(without.image_processing_config.memory_budget_bytes(), 1u << 30);
  // A budget past what a byte count holds is all of it, not a wrapped small one.
  EXPECT_EQ(ImageProcessingConfig{.memory_budget_mib = std::uint64_t{1} << 50}.memory_budget_bytes(),
            std::numeric_limits<std::uint64_t>::max());
}

TEST_F(AppConfigTest, OpenConnectionsDefaultTo4096AServerAndMayBeSet) {
  auto c = load({{"RADAV__SERVER_CONFIG__MAX_CONNECTIONS", "100"}});
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->server_config.max_connections, 100u);

  // Cuts one key and leaves its section in place. The colon right after the name keeps the search
  // from matching max_connections_per_address.
  const auto without = load_without("  max_connections: 4096\n");
  EXPECT_EQ(without.server_config.max_connections, 4096u);
}

TEST_F(AppConfigTest, OneAddressHolds256ConnectionsAndProxiesAreNamedByAddress) {
  // The list splits at commas into four items, one of them empty. Blanks around an item are
  // trimmed and the empty item is dropped, leaving three addresses in their written order.
  auto c = load({{"RADAV__SERVER_CONFIG__MAX_CONNECTIONS_PER_ADDRESS", "16"},
                 {"RADAV__SERVER_CONFIG__PROXY_ADDRESSES", " 10.0.0.7,::1 ,, 192.168.1.2"}});
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->server_config.max_connections_per_address, 16u);
  EXPECT_EQ(c->server_config.proxy_addresses, (std::vector<std::string>{"10.0.0.7", "::1", "192.168.1.2"}));

  // Called for its cut, so the result is unused. The next call works on the already shortened
  // text, and its load lacks both keys.
  load_without("  max_connections_per_address: 256\n");
  const auto without = load_without("  proxy_addresses: null\n");
  EXPECT_EQ(without.server_config.max_connections_per_address, 256u);
  EXPECT_TRUE(without.server_config.proxy_addresses.empty());
}

TEST_F(AppConfigTest, HobbySearchAnswersAHundredNamesAndMayBeSet) {
  auto c = load({{"RADAV__HOBBY_SEARCH_CONFIG__MAX_NAMES", "20"}});
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->hobby_search_config.max_names, 20u);

  const auto without = load_without("hobby_search_config:\n  max_names: 100\n");
  EXPECT_EQ(without.hobby_search_config.max_names, 100u);
}

TEST_F(AppConfigTest, FailuresNameTheKey) {
  struct Case {
    Env env;
    // A fragment that must occur somewhere in the message, not the whole message.
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"RADAV__SERVER_CONFIG__PORT", "70000"}}, "server_config.port"},
      {{{"RADAV__SERVER_CONFIG__PORT", "eighty"}}, "invalid type: string \"eighty\", expected"},
      {{{"RADAV__ENVIRONMENT_CONFIG", "Staging"}}, "unknown variant `Staging`"},
      {{{"RADAV__JOB_QUEUE_CONFIG__HEARTBEAT_INTERVAL_SECS", "0"}}, "job_queue_config.heartbeat_interval_secs"},
      {{{"RADAV__ASSET_CONFIG__ASPECT_RATIO", "16/0"}}, "aspect_ratio denominator cannot be zero"},
      {{{"RADAV__LAKERA_CONFIG__CATEGORY_THRESHOLDS__PII", "l9"}}, "unknown variant `l9`"},
      {{{"RADAV__CLERK_CONFIG__PUBLIC_KEY_PATH", "/nonexistent/key.pem"}}, "(os error 2)"},
      // A time limit of 0 would be none at all for the HTTP client.
      {{{"RADAV__LAKERA_CONFIG__TIMEOUT_SECS", "0"}},
       "invalid value: integer `0`, expected a time limit of at least 1 second for key `lakera_config.timeout_secs`"},
      {{{"RADAV__OFFER_HOBBY_RELEVANCE_CONFIG__TIMEOUT_SECS", "0"}}, "`offer_hobby_relevance_config.timeout_secs`"},
      {{{"RADAV__BORDERLINE_DUPLICATE_CONFIG__TIMEOUT_SECS", "0"}}, "`borderline_duplicate_config.timeout_secs`"},
      {{{"RADAV__OPENAI_CONFIG__TIMEOUT_SECS", "0"}}, "`openai_config.timeout_secs`"},
      {{{"RADAV__POPULAR_HOBBIES_CONFIG__REFRESH_INTERVAL_SECS", "0"}},
       "expected an interval of at least 1 second for key `popular_hobbies_config.refresh_interval_secs`"},
      {{{"RADAV__POPULAR_HOBBIES_CONFIG__REFRESH_INTERVAL_SECS", "soon"}}, "invalid type: string \"soon\""},
      {{{"RADAV__HOBBY_SEARCH_CACHE_CONFIG__TIME_TO_LIVE_SECS", "0"}},
       "expected a time to live of at least 1 second for key `hobby_search_cache_config.time_to_live_secs`"},
      {{{"RADAV__HOBBY_SEARCH_CACHE_CONFIG__CAPACITY", "0"}},
       "expected a capacity of at least 1 answer for key `hobby_search_cache_config.capacity`"},
      {{{"RADAV__HOBBY_SEARCH_CACHE_CONFIG__CAPACITY", "-1"}}, "hobby_search_cache_config.capacity"},
      {{{"RADAV__IMAGE_PROCESSING_CONFIG__MEMORY_BUDGET_MIB", "0"}},
       "expected a budget of at least 1 MiB for key `image_processing_config.memory_budget_mib`"},
      {{{"RADAV__HOBBY_SEARCH_CONFIG__MAX_NAMES", "0"}},
       "expected a limit of at least 1 name for key `hobby_search_config.max_names`"},
      {{{"RADAV__SERVER_CONFIG__MAX_CONNECTIONS", "0"}},
       "expected a limit of at least 1 connection for key `server_config.max_connections`"},
      {{{"RADAV__SERVER_CONFIG__MAX_CONNECTIONS_PER_ADDRESS", "0"}},
       "expected a limit of at least 1 connection for key `server_config.max_connections_per_address`"},
      // A name would be looked up by nobody: the peer's address is what is compared.
      {{{"RADAV__SERVER_CONFIG__PROXY_ADDRESSES", "127.0.0.1, proxy.local"}},
       "invalid value: \"proxy.local\", expected IP addresses for key `server_config.proxy_addresses`"},
      {{{"RADAV__SERVER_CONFIG__PROXY_ADDRESSES", "10.0.0.0/8"}}, "`server_config.proxy_addresses`"},
  };
  for (const auto& c : cases) {
    auto r = load(c.env);
    // Has to be fatal: reading error() from a result that holds a value is undefined.
    ASSERT_FALSE(r.has_value()) << c.expected;
    EXPECT_NE(r.error().message.find(c.expected), std::string::npos) << r.error().message;
  }
}

TEST_F(AppConfigTest, MissingSectionKeyIsReported) {
  struct Case {
    std::string line;
    std::string message;
  };
  // The first match is what gets cut, so each line must first occur in the section its message
  // names. An earlier section given the same model would lose its line instead.
  const Case cases[] = {
      {"  request_size_limit: 10\n", "missing configuration field server_config.request_size_limit"},
      {"  model: nllb-200-3-3b\n", "missing configuration field nlpcloud_config.model"},
      {"  model: gpt-4o-mini\n", "missing configuration field hobby_validation_config.model"},
  };
  const std::string original = yaml_;
  for (const auto& c : cases) {
    // Restores the full text, so each case lacks exactly one line.
    yaml_ = original;
    auto pos = yaml_.find(c.line);
    ASSERT_NE(pos, std::string::npos) << c.line;
    yaml_.erase(pos, c.line.size());
    auto r = load();
    ASSERT_FALSE(r.has_value()) << c.line;
    // Compares the whole message, so a prefix or suffix added to it fails here.
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(AspectRatio, AcceptsFractionsAndFloatsAndRejectsTheRest) {
  struct Case {
    std::string text;
    // Set when the text must parse; empty when it must fail with the fragment in error.
    std::optional<double> value;
    std::string error;
  };
  // One slash makes a fraction, with blanks allowed around both parts: " 4 / 3 " gives about
  // 1.333. Two slashes are a format error, and "2/" fails on its empty denominator. Text without a
  // slash is read as a plain number.
  const std::vector<Case> cases = {
      {"16/9", 16.0 / 9.0, ""},
      {" 4 / 3 ", 4.0 / 3.0, ""},
      {"1.5", 1.5, ""},
      {"1/2/3", std::nullopt, "Invalid aspect_ratio format: '1/2/3'"},
      {"a/2", std::nullopt, "Invalid numerator 'a'"},
      {"2/", std::nullopt, "Invalid denominator ''"},
      {"wide", std::nullopt, "Invalid float string 'wide'"},
  };
  for (const auto& c : cases) {
    auto r = parse_aspect_ratio(c.text);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
      EXPECT_DOUBLE_EQ(*r, *c.value) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

TEST(Dotenv, NearestParentFileFillsOnlyUnsetVariables) {
  auto root = fs::temp_directory_path() / ("zv_dotenv_" + std::to_string(::getpid()));
  // Neither "a" nor "b" gets a ".env", so the loader has to climb two levels to find the one in
  // root.
  auto child = root / "a" / "b";
  fs::create_directories(child);
  std::ofstream(root / ".env") << "# comment\n"
                                  "ZV_T_NEW=from-file\n"
                                  "export ZV_T_KEEP=file\n"
                                  "ZV_T_QUOTED=\"x ${ZV_T_KEEP} y\"\n"
                                  "ZV_T_SINGLE='${literal}'\n"
                                  "ZV_T_TRAIL=value # note\n";
  ::setenv("ZV_T_KEEP", "process", 1);
  ::unsetenv("ZV_T_NEW");
  // The variables must be prepared before this call, since a value already in the process wins
  // over the file. A leftover ZV_T_NEW would hide the one from the file.
  load_dotenv_from(child.string());
  // EXPECT_STREQ accepts a null pointer, so a variable that was never set is reported as a failure
  // and does not crash the test.
  EXPECT_STREQ(std::getenv("ZV_T_NEW"), "from-file");
  EXPECT_STREQ(std::getenv("ZV_T_KEEP"), "process");
  // The reference takes the value in effect, "process", and not the "file" written one line
  // earlier in the same file.
  EXPECT_STREQ(std::getenv("ZV_T_QUOTED"), "x process y");
  // Single quotes switch expansion off, so the reference stays as written.
  EXPECT_STREQ(std::getenv("ZV_T_SINGLE"), "${literal}");
  EXPECT_STREQ(std::getenv("ZV_T_TRAIL"), "value");
  fs::remove_all(root);
}

}  // namespace
}  // namespace zv::config
