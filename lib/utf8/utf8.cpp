/*
 * Validates, repairs, decodes and trims UTF-8 text byte by byte, without an outside library. One
 * function measures the sequence at an offset and answers 0 for a broken one; validation, repair,
 * fault search and decoding all rest on it. Counting and trimming look at raw bytes and do not
 * validate. No state is kept, and trimming returns a view into the caller's bytes, which must
 * outlive it.
 */
#include "lib/utf8/utf8.hpp"

#include <utility>

namespace zv::utf8 {

std::size_t sequence_length(std::string_view s, std::size_t i) {
  // The offset must be below s.size(), since this byte is read unchecked.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  std::size_t len;
  // The first byte narrows only the second byte's range. ED A0 80 would encode U+D800, a
  // surrogate, and fails because A0 is above 9F; E0 and F0 raise the lower bound to bar overlong
  // forms.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) len = 2;
  else if (b == 0xE0) { len = 3; lo = 0xA0; }
  else if (b >= 0xE1 && b <= 0xEC) len = 3;
  else if (b == 0xED) { len = 3; hi = 0x9F; }
  else if (b >= 0xEE && b <= 0xEF) len = 3;
  else if (b == 0xF0) { len = 4; lo = 0x90; }
  else if (b >= 0xF1 && b <= 0xF3) len = 4;
  else if (b == 0xF4) { len = 4; hi = 0x8F; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return 0;
  }
  return len;
}

bool valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto n = sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string repaired(std::string_view s) {
  if (valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    auto n = sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so E2 82 28 gives two replacement characters and then the
      // parenthesis.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::optional<Fault> first_fault(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (auto n = sequence_length(s, i)) {
      i += n;
      continue;
    }
    // The bad sequence is as long as the bytes that still fitted a well-formed start.
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t width = 1;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) width = 2;
    else if (b >= 0xE0 && b <= 0xEF) width = 3;
    else if (b >= 0xF0 && b <= 0xF4) width = 4;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
    for (std::size_t k = 1; k < width; ++k) {
      // The bytes up to the end all fitted, so more input could have completed the sequence.
      if (i + k >= s.size()) return Fault{i, std::nullopt};
      auto c = static_cast<unsigned char>(s[i + k]);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return Fault{i, k};
    }
    return Fault{i, 1};
  }
  return std::nullopt;
}

std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  auto n = sequence_length(s, i);
  if (n == 0) return {0xFFFD, 1};
  auto b = static_cast<unsigned char>(s[i]);
  // The masks strip the length bits. D0 9F gives 0x10, then 0x10 << 6 | 0x1F = 0x41F.
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

std::size_t scalar_count(std::string_view s) {
  std::size_t count = 0;
  // Skipping continuation bytes (10xxxxxx) leaves one byte per code point.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

namespace {

// The byte length of the White_Space character that `s` starts with, or 0.
std::size_t white_space_prefix(std::string_view s) {
  if (s.empty()) return 0;
  // Past the end this yields 0, which none of the comparisons below match, so short input needs no
  // length checks.
  const auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  const unsigned char c = b(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;                                                // U+2000..200A, 2028, 2029, 202F
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  while (std::size_t n = white_space_prefix(s)) s.remove_prefix(n);
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      // The match must fill the whole tail: in " ab" the space matches with length 1, not 3, and
      // nothing is cut.
      if (white_space_prefix(s.substr(s.size() - n)) == n) {
        s.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

}  // namespace zv::utf8
