#include "lib/utf8/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(Utf8, AcceptsWellFormedAndRejectsTheRest) {
  struct Case {
    std::string text;
    bool valid;
  };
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
    ASSERT_TRUE(fault) << testing::PrintToString(c.text);
    EXPECT_EQ(fault->valid_up_to, c.valid_up_to) << testing::PrintToString(c.text);
    EXPECT_EQ(fault->error_length, c.error_length) << testing::PrintToString(c.text);
  }
  EXPECT_FALSE(zv::utf8::first_fault("\xd0\x9f\xf0\x9f\x8e\xb8"));
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAndCountsCodePoints) {
  EXPECT_EQ(zv::utf8::trim_white_space("\xe3\x80\x80 \t a b\xc2\xa0\n"), "a b");  // U+3000 ... U+00A0
  EXPECT_EQ(zv::utf8::trim_white_space("\xe2\x80\x8b" "a"), "\xe2\x80\x8b" "a");   // U+200B is not white space
  EXPECT_EQ(zv::utf8::trim_white_space(" \xe2\x80\xa8 "), "");
  EXPECT_EQ(zv::utf8::scalar_count("\xd0\x9f\xd1\x80"), 2u);
  EXPECT_EQ(zv::utf8::scalar_count("ab"), 2u);
}
