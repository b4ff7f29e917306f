/*
 * Runs parse() over tables of texts and checks both outcomes: accepted texts are compared through
 * to_string(), refused ones by the ParserError they give. A third test compares parsed values with
 * operator==, so that spelling differences vanish while a differing subtag still counts. A new
 * case for either table is one more row.
 */
#include "lib/langid/langid.hpp"

#include <gtest/gtest.h>

namespace zv::langid {
namespace {

TEST(LangidTest, ParsesAndNormalises) {
  struct Case {
    std::string_view text;
    std::string canonical;
  };
  const Case cases[] = {
      {"en", "en"},
      {"EN", "en"},
      {"pt-BR", "pt-BR"},
      {"en_gb", "en-GB"},
      {"es-419", "es-419"},
      {"sr-latn-rs", "sr-Latn-RS"},
      {"zh-Hant", "zh-Hant"},
      {"und", "und"},
      {"UND-us", "und-US"},
      {"de-1996-fonipa-1996", "de-1996-fonipa"},  // variants sorted, repeats dropped
      {"en-US-posix", "en-US-posix"},
      {"ast", "ast"},
      {"abcdefgh", "abcdefgh"},
  };
  for (const auto& c : cases) {
    auto id = parse(c.text);
    // Fatal on purpose: the next line reads through id, which is undefined when parse() returned
    // an error.
    ASSERT_TRUE(id.has_value()) << c.text;
    EXPECT_EQ(id->to_string(), c.canonical) << c.text;
  }
}

TEST(LangidTest, RejectsWithTheFailingKind) {
  struct Case {
    std::string_view text;
    ParserError error;
  };
  // The kind tells where parsing failed. A bad first subtag gives InvalidLanguage, and a space is
  // no separator, so "en US" fails there too; "en-" has a good language and then an empty subtag,
  // hence InvalidSubtag.
  const Case cases[] = {
      {"", ParserError::InvalidLanguage},
      {"e", ParserError::InvalidLanguage},
      {"engl", ParserError::InvalidLanguage},  // four letters is a script, never a language
      {"abcdefghi", ParserError::InvalidLanguage},
      {"12", ParserError::InvalidLanguage},
      {"en US", ParserError::InvalidLanguage},
      {" en", ParserError::InvalidLanguage},
      {"-en", ParserError::InvalidLanguage},
      {"en-", ParserError::InvalidSubtag},
      {"en--US", ParserError::InvalidSubtag},
      {"en-US-Latn", ParserError::InvalidSubtag},  // script after region
      {"en-US-GB", ParserError::InvalidSubtag},
      {"en-x", ParserError::InvalidSubtag},
      {"en-u-ca-buddhist", ParserError::InvalidSubtag},  // extensions are not part of an identifier
  };
  for (const auto& c : cases) {
    auto id = parse(c.text);
    ASSERT_FALSE(id.has_value()) << c.text;
    EXPECT_EQ(id.error(), c.error) << c.text << " gave " << parser_error_name(id.error());
  }
}

TEST(LangidTest, EqualityComparesEverySubtag) {
  EXPECT_EQ(*parse("en"), *parse("EN"));
  EXPECT_EQ(*parse("pt_br"), *parse("pt-BR"));
  EXPECT_NE(*parse("en"), *parse("en-US"));
  EXPECT_NE(*parse("sr-Latn"), *parse("sr-Cyrl"));
  EXPECT_NE(*parse("de-1996"), *parse("de"));
  // "und" parses successfully but leaves the language empty.
  EXPECT_FALSE(parse("und")->has_language());
}

}  // namespace
}  // namespace zv::langid
