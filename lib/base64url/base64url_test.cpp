/*
 * Runs one table of texts and expected bytes through decode, and the accepted rows back through
 * encode.
 */
#include "lib/base64url/base64url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zv::base64url {
namespace {

TEST(Base64Url, DecodesRfcVectorsStrictly) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", ""},         {"Zg", "f"},           {"Zm8", "fo"},    {"Zm9v", "foo"}, {"Zm9vYg", "foob"},
      {"Zm9vYmE", "fooba"}, {"Zm9vYmFy", "foobar"}, {"-_8", "\xfb\xff"},
      {"Zg==", std::nullopt},  // padding
      {"Z", std::nullopt},     // impossible length
      {"Zh", std::nullopt},    // non-zero unused bits
      {"+/8", std::nullopt},   // standard alphabet
      {"Zm 9v", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) {
    SCOPED_TRACE(text);
    // Compares optionals, so the empty text must give a present, empty string and not nullopt.
    EXPECT_EQ(decode(text), bytes);
    // Rejected rows hold no bytes to encode; the others must reproduce their text exactly.
    if (bytes) EXPECT_EQ(encode(*bytes), text);
  }
}

}  // namespace
}  // namespace zv::base64url
