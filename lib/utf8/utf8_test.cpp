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
