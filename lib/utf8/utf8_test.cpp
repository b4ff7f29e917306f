/*
 * Checks UTF-8 validation, fault search, counting, trimming and upper-casing, mostly with tables
 * that pair a text with its expected result. Non-ASCII input is spelled as byte escapes, which
 * allows broken sequences and keeps the bytes independent of the source encoding. Upper-casing
 * lives in a source file of its own that uses ICU, so the test has to be linked with both.
 */
#include "lib/utf8/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(Utf8, AcceptsWellFormedAndRejectsTheRest) {
  struct Case {
    std::string text;
    bool valid;
  };
  // C0 can start nothing, ED allows a second byte up to 9F and F4 up to 8F, so the overlong,
  // surrogate and too-high rows fail on their first or second byte.
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd1\x96\xd1\x82", true},  // Привіт
      {"\xf0\x9f\x8e\xb8", true},                                   // U+1F3B8
      {"\xc0\xaf", false},                                          // overlong '/'
      {"\xed\xa0\x80", false},                                      // surrogate
      {"\xf4\x90\x80\x80", false},                                  // above U+10FFFF
      {"\xe2\x82", false},                                          // cut short
      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zv::utf8::valid(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8, FirstFaultGivesTheBrokenSequenceOrAnUnfinishedEnd) {
  struct Case {
    std::string text;
    std::size_t valid_up_to;
    std::optional<std::size_t> error_length;
  };
  // The length counts the bytes that fitted before the wrong one: E2 82 fit and the parenthesis
  // does not, which gives 2. A byte that cannot start a sequence counts as 1. Where the text
  // simply ends there is no wrong byte, hence no length.
  const Case cases[] = {
      {"ab\xff", 2, 1},
      {"a\xc3(", 1, 1},
      {"\xe2\x82(", 0, 2},
      {"\xf0\x9f\x8e(", 0, 3},
      {"\xed\xa0\x80", 0, 1},  // a surrogate's second byte is already wrong
      {"x\xe2\x82", 1, std::nullopt},
      {"\xf0\x9f", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto fault = zv::utf8::first_fault(c.text);
    // ASSERT rather than EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(fault) << testing::PrintToString(c.text);
    EXPECT_EQ(fault->valid_up_to, c.valid_up_to) << testing::PrintToString(c.text);
    EXPECT_EQ(fault->error_length, c.error_length) << testing::PrintToString(c.text);
  }
  EXPECT_FALSE(zv::utf8::first_fault("\xd0\x9f\xf0\x9f\x8e\xb8"));
}

TEST(Utf8, CountsCodePoints) {
  EXPECT_EQ(zv::utf8::scalar_count("\xd0\x9f\xd1\x80"), 2u);
  // Of the five bytes, a and F0 count; the other three are continuation bytes.
  EXPECT_EQ(zv::utf8::scalar_count("a\xf0\x9f\x8e\xb8"), 2u);
  EXPECT_EQ(zv::utf8::scalar_count(""), 0u);
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\xc2\xa0\xc2\x85x\xe3\x80\x80", "x"},                              // U+00A0 U+0085 .. U+3000
      {"\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a" "x\xe2\x80\xa8\xe2\x80\xa9", "x"},  // U+1680 U+2000 U+200A, U+2028 U+2029
      {"\xe2\x80\xafx\xe2\x81\x9f", "x"},                                  // U+202F, U+205F
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},          // U+200B is not White_Space
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},                                  // nor is the BOM
      {"\xc3\xa0", "\xc3\xa0"},                                            // à ends in A0 but is a letter
  };
  for (const auto& c : cases)
    EXPECT_EQ(zv::utf8::trim_white_space(c.text), c.trimmed) << testing::PrintToString(c.text);
}

TEST(Utf8, UpperCasesWithFullMappingsInEveryScript) {
  // The literal with ß is split before the e, a hex digit that the escape before it would
  // otherwise swallow.
  const struct {
    std::string_view text, upper;
  } cases[] = {
      {"min 5 symbols", "MIN 5 SYMBOLS"},
      {"stra\xc3\x9f" "e", "STRASSE"},                        // ß becomes two letters
      {"\xd0\xbc\xd0\xb8\xd0\xbd\xd0\xb8\xd0\xbc\xd1\x83\xd0\xbc", "\xd0\x9c\xd0\x98\xd0\x9d\xd0\x98\xd0\x9c\xd0\xa3\xd0\x9c"},  // минимум
      {"informaci\xc3\xb3n", "INFORMACI\xc3\x93N"},
      {"istanbul", "ISTANBUL"},                               // no Turkish dotted I
  };
  for (const auto& c : cases) EXPECT_EQ(zv::utf8::to_upper(c.text), c.upper) << c.text;
}
