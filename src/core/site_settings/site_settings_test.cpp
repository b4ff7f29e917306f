/*
 * Checks the settings reader through explicit variable lists, so the results do not depend on the
 * environment the tests run in. One test pins the defaults, the other runs a table of accepted and
 * refused values and then an IPv6 address from parsing back to its printed form.
 */
#include "src/core/site_settings/site_settings.hpp"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(SiteSettings, DefaultsWhenNothingIsSet) {
  auto s = read_site_settings({});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->output_name, "hobby");
  EXPECT_EQ(s->site_root, "target/site");
  EXPECT_EQ(s->mode, SiteMode::Dev);
  EXPECT_EQ(s->site_address(), "127.0.0.1:3000");
  EXPECT_EQ(s->reload_port, 3001);
  EXPECT_FALSE(s->reload_external_port.has_value());
  EXPECT_EQ(s->not_found_path, "/404");
  EXPECT_FALSE(s->hash_files);
  EXPECT_EQ(s->map_tile_url_template, "/static/map-tile.svg");  // the classic pages' local tile
  EXPECT_EQ(read_site_settings({{"SITE_MAP_TILE_URL_TEMPLATE", "https://{s}.tile.example/{z}/{x}/{y}.png"}})
                ->map_tile_url_template,
            "https://{s}.tile.example/{z}/{x}/{y}.png");
}

TEST(SiteSettings, ValuesAndTheirRefusals) {
  struct Case {
    std::string name, value;
    bool ok;
  };
  // The accepted rows in odd case show that words are compared in lower case. "localhost:3000"
  // fails because names are not resolved, and 70000 because it exceeds 65535, the largest 16-bit
  // port.
  const Case cases[] = {
      {"SITE_MODE", "PRODUCTION", true}, {"SITE_MODE", "Dev", true},      {"SITE_MODE", "staging", false},
      {"SITE_ADDR", "[::1]:8081", true}, {"SITE_ADDR", "0.0.0.0:80", true}, {"SITE_ADDR", "localhost:3000", false},
      {"SITE_ADDR", "127.0.0.1", false}, {"SITE_ADDR", "127.0.0.1:70000", false},
      {"SITE_RELOAD_PORT", "x", false},  {"SITE_RELOAD_EXTERNAL_PORT", "443", true},
      {"SITE_RELOAD_WS_PROTOCOL", "WSS", true}, {"SITE_RELOAD_WS_PROTOCOL", "http", false},
      {"SITE_HASH_FILES", "TRUE", true}, {"SITE_HASH_FILES", "yes", false},
  };
  for (const auto& c : cases) {
    auto s = read_site_settings({{c.name, c.value}});
    EXPECT_EQ(s.has_value(), c.ok) << c.name << "=" << c.value;
    // A refusal must name the variable at fault, so that an operator can find it.
    if (!s) EXPECT_NE(s.error().find(c.name), std::string::npos) << s.error();
  }
  auto v6 = read_site_settings({{"SITE_ADDR", "[::1]:8081"}, {"SITE_MODE", "prod"}});
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->site_address(), "[::1]:8081");
  EXPECT_EQ(v6->mode, SiteMode::Prod);
}

}  // namespace
}  // namespace zv
