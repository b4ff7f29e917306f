/*
 * Pins the edge cases of the language set: repeated, absent and unparsable codes.
 */
#include "src/app/state/server_state.hpp"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(LanguageSet, RepeatedCodeKeepsOrderButOneTranslator) {
  auto set = build_language_set({"en", "es", "es"});
  ASSERT_TRUE(set.has_value());
  // The list mirrors the configuration, repeat included, while the map and the translators hold
  // each code once.
  EXPECT_EQ(set->codes, (std::vector<std::string>{"en", "es", "es"}));
  EXPECT_EQ(set->by_code.size(), 2u);
  EXPECT_EQ(set->default_language.to_string(), "en");
  auto translators = build_translators(*set);
  ASSERT_TRUE(translators.has_value());
  EXPECT_EQ(translators->size(), 2u);
  EXPECT_EQ(translators->at("es")->code(), "es");
}

TEST(LanguageSet, EmptyConfigurationStillHasTheDefault) {
  auto set = build_language_set({});
  ASSERT_TRUE(set.has_value());
  // The default is not entered into the map, so a lookup by code finds nothing here, not even
  // "en".
  EXPECT_TRUE(set->by_code.empty());
  EXPECT_EQ(set->default_code, "en");
}

TEST(LanguageSet, InvalidCodeIsTheParserError) {
  // The valid first code does not rescue the set: one bad entry fails the whole configuration.
  auto set = build_language_set({"en", "not a language"});
  ASSERT_FALSE(set.has_value());
  EXPECT_NE(set.error().debug().find("ParseError"), std::string::npos) << set.error().debug();
}

}  // namespace
}  // namespace zv
