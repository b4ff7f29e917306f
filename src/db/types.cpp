/*
 * Converts UUIDs between text and their 16 raw bytes and creates random and name-based ones. Both
 * generators fill the bytes first and overwrite the version and variant bits afterwards. Parsing
 * and printing neither check nor change those bits.
 */
#include "src/db/types.hpp"

#include "lib/text/text.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/evp.h>

#include <random>

namespace zv::db {

using text::hex_value;

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  std::string_view s = text;
  // The URN and the braces each wrap the hyphenated form only.
  if (s.size() == 45 && s.starts_with("urn:uuid:")) s.remove_prefix(9);
  else if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() != 32 && s.size() != 36) {
    return std::unexpected(fmt::format("invalid length: expected 32 or 36 characters, found {}", text.size()));
  }
  const bool hyphenated = s.size() == 36;
  Uuid u;
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      // Positions in the messages count from 1 within the 32 or 36 characters left after a wrapper
      // is removed.
      if (c != '-') return std::unexpected(fmt::format("invalid group separator {:?} at {}", std::string(1, c), i + 1));
      continue;
    }
    const int v = hex_value(c);
    if (v < 0) return std::unexpected(fmt::format("invalid character {:?} at {}", std::string(1, c), i + 1));
    // An even nibble sets the high half and clears the low one, which the next nibble fills: "5a"
    // stores 0x50, then 0x5a.
    u.bytes[nibble / 2] = static_cast<std::uint8_t>(nibble % 2 ? (u.bytes[nibble / 2] | v) : (v << 4));
    ++nibble;
  }
  return u;
}

Uuid Uuid::new_v4() {
  Uuid u;
  if (RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size())) != 1) {
    std::random_device rd;
    for (auto& b : u.bytes) b = static_cast<std::uint8_t>(rd());
  }
  // Byte 6 keeps its low four bits under version 4. Byte 8 keeps its low six under the variant
  // bits 10, so 0xff becomes 0xbf.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

Uuid Uuid::new_v5(const Uuid& name_space, std::string_view name) {
  std::string input(name_space.bytes.begin(), name_space.bytes.end());
  input.append(name);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // Fetched once: EVP_sha1() makes every digest look the algorithm up in the providers again.
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EVP_Digest(input.data(), input.size(), digest.data(), &length, sha1 ? sha1 : EVP_sha1(), nullptr);
  Uuid u;
  // SHA-1 gives 20 bytes; the first 16 become the id.
  std::copy_n(digest.begin(), u.bytes.size(), u.bytes.begin());
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x50);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

Uuid Uuid::oid_namespace() {
  return Uuid{{0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before these bytes give groups of 8-4-4-4-12 digits; 32 digits and 4 hyphens fill
    // the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    text::append_hex(out, bytes[i]);
  }
  return out;
}

bool Uuid::is_nil() const {
  for (auto b : bytes) {
    if (b) return false;
  }
  return true;
}

}  // namespace zv::db
