/*
 * Checks the path and header helpers one by one, then the language choice built on them. Tables
 * hold the edge cases: slashes, letter case, blanks, parameters and bytes outside ASCII. Expected
 * values follow the exact matching rules, including places where a looser reading of the header
 * would pick another language.
 */
#include "src/core/request_context/language.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zv::request_context {
namespace {

TEST(RequestLanguage, OnlyTwoLowerCaseLettersNameALanguage) {
  struct Case {
    const char* path;
    const char* segment;
    bool language;
  };
  // Each row checks both steps, the cut and then the verdict. A trailing slash does not matter,
  // but a doubled leading one gives an empty segment. The last row is two bytes long, as a
  // language must be, and fails because those bytes are not in "a".."z".
  for (const Case& c : std::vector<Case>{{"/en/index.html", "en", true},
                                         {"/en", "en", true},
                                         {"/en/", "en", true},
                                         {"/EN/index.html", "EN", false},
                                         {"/eng/index.html", "eng", false},
                                         {"/e/x", "e", false},
                                         {"/", "", false},
                                         {"", "", false},
                                         {"//en", "", false},
                                         {"/\xc3\xa9/x", "\xc3\xa9", false}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(first_path_segment(c.path), c.segment);
    EXPECT_EQ(is_language_segment(first_path_segment(c.path)), c.language);
  }
}

TEST(RequestLanguage, HeaderItemIsTrimmedThenCutBeforeParameters) {
  struct Case {
    const char* item;
    const char* expected;
  };
  // Trimming comes before the cut at ";", so a space in front of the ";" survives: "es ;q=0.8"
  // gives "es " with the space. An item that is blank or starts with ";" gives an empty string.
  for (const Case& c : std::vector<Case>{{" es;q=0.9", "es"},
                                         {"\tFR-CA ", "fr-ca"},
                                         {"es ;q=0.8", "es "},
                                         {"ES", "es"},
                                         {";q=1", ""},
                                         {"   ", ""},
                                         {"", ""}}) {
    EXPECT_EQ(header_item_before_parameters(c.item), c.expected) << '"' << c.item << '"';
  }
}

TEST(RequestLanguage, ChoosesTheFirstAvailableItemOrTheDefault) {
  const std::vector<std::string> available = {"en", "es", "pt", "ru", "uk"};
  struct Case {
    std::optional<std::string_view> header;
    const char* chosen;
  };
  // "ru" wins over "es" despite its lower quality, because order alone decides. "en-US" gives "en"
  // just through the default, as there is no prefix matching, and "es ;q=0.8" misses because of
  // its kept space. Empty items are passed over. In the last two rows a single bad byte discards
  // the header, so "pt" is not found.
  for (const Case& c : std::vector<Case>{{"fr-CA, es;q=0.9", "es"},
                                         {"ES", "es"},
                                         {"en-US", "en"},
                                         {"es ;q=0.8", "en"},
                                         {"de, ru;q=0.1, es;q=1", "ru"},
                                         {"uk,pt", "uk"},
                                         {"fr", "en"},
                                         {",,pt,", "pt"},
                                         {"", "en"},
                                         {std::nullopt, "en"},
                                         {"pt\x01", "en"},
                                         {"pt, \xc3\xa9s", "en"}}) {
    // An absent header has no text to show, so a marker stands in for it in failure output.
    SCOPED_TRACE(c.header.value_or("(absent)"));
    EXPECT_EQ(choose_language(c.header, available), c.chosen);
  }
  EXPECT_EQ(choose_language("es", {"pt"}), "en") << "the default need not be available";
}

}  // namespace
}  // namespace zv::request_context
