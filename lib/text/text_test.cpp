/*
 * Checks the text helpers on fixed inputs, mostly tables of input and expected output, with weight
 * on the edges: range borders, empty texts, leading zeros and bytes outside ASCII. The tests share
 * no state.
 */
#include "lib/text/text.hpp"

#include <gtest/gtest.h>

#include <array>

namespace zv::text {
namespace {

TEST(Text, TrimKnowsTwoKindsOfWhiteSpace) {
  EXPECT_EQ(trim(" \t\r\n a b \n"), "a b");
  EXPECT_EQ(trim_blanks(" \t a b \t "), "a b");
  EXPECT_EQ(trim_blanks("\r\na\r\n"), "\r\na\r\n");  // CR and LF are not optional white space
  EXPECT_EQ(trim("   "), "");
}

TEST(Text, HexBothWays) {
  std::string digits = "09afAF";
  std::array<int, 6> values{0, 9, 10, 15, 10, 15};
  for (std::size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(hex_value(digits[i]), values[i]) << digits[i];
  // Mostly the direct neighbours of the accepted ranges: '/' and ':' enclose the digits, '@' and
  // 'G' the upper-case letters, '`' and 'g' the lower-case ones.
  for (char bad : {'g', 'G', ' ', '\0', '/', ':', '@', '`'}) EXPECT_EQ(hex_value(bad), -1) << int(bad);
  EXPECT_EQ(hex(std::array<unsigned char, 4>{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
  // Encoding goes byte by byte, so the two UTF-8 bytes of one letter become two escapes.
  EXPECT_EQ(percent_encode("a b/\xc3\xa9", [](unsigned char c) { return c == 'a' || c == 'b' || c == '/'; }), "a%20b/%C3%A9");
}

TEST(Text, ControlCharactersAreEscapedAndEverythingElseKept) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain \"text\" \\ ok", "plain \"text\" \\ ok"},
      {"a\nb\r\n\tc", "a\\nb\\r\\n\\tc"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {std::string_view("\0\x01\x7f", 3), "\\u{0}\\u{1}\\u{7f}"},
      {"\xc2\x85next line \xc2\x9b", "\\u{85}next line \\u{9b}"},  // C1 controls as UTF-8
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x80\xa8 \xff", "caf\xc3\xa9 \xc2\xa0 \xe2\x80\xa8 \xff"},
      {"\nfirst and last\x1b", "\\nfirst and last\\u{1b}"},
      {"\n\n", "\\n\\n"},
      {"ends in a lead byte \xc2", "ends in a lead byte \xc2"},
      {"", ""},
  };
  // A lead byte 0xc2 is escaped only with a following byte from 0x80 to 0x9f; before 0xa0 or at
  // the end of the text it is kept.
  for (const auto& [raw, escaped] : cases) EXPECT_EQ(escaped_controls(raw), escaped) << escaped;
}

TEST(Text, PlainDecimalIsShortestWithoutExponent) {
  struct Case {
    double value;
    const char* text;
  };
  for (const auto& c : {Case{52.0, "52"}, Case{52.52, "52.52"}, Case{13.405, "13.405"}, Case{-0.5, "-0.5"},
                        Case{1e-7, "0.0000001"}, Case{1e21, "1000000000000000000000"}, Case{0.1 + 0.2, "0.30000000000000004"}}) {
    EXPECT_EQ(plain_decimal(c.value), c.text);
    // Reading the text back must give exactly the same double, which is why 0.1 + 0.2 needs all 17
    // digits.
    EXPECT_EQ(std::stod(plain_decimal(c.value)), c.value);
  }
}

}  // namespace
}  // namespace zv::text

namespace zv::text {
namespace {

TEST(Text, Base64HasTheStandardAlphabetAndPadding) {
  // The RFC 4648 vectors, and the two characters that differ from the URL-safe alphabet.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  // One byte fills two characters and two bytes fill three, with "=" up to four. The bytes fb ff
  // bf split into the six-bit values 62, 63, 62, 63, hence "+/+/".
  for (const auto& [bytes, encoded] : cases) EXPECT_EQ(base64_encode(bytes), encoded) << encoded;
}

}  // namespace
}  // namespace zv::text
