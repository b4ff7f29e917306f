#pragma once
// Small text helpers that several parsers and encoders share.

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace zv::text {

// Without leading and trailing white space (as C's isspace has it).
inline std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Without leading and trailing spaces and tabs: HTTP's optional white space.
inline std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of a hex digit of either case, or -1.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two lower-case hex digits.
inline void append_hex(std::string& out, std::uint8_t byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.push_back(kDigits[byte >> 4]);
  out.push_back(kDigits[byte & 15]);
}

// Any range of bytes in lower-case hex.
template <typename Bytes>
std::string hex(const Bytes& bytes) {
  std::string out;
  out.reserve(std::size(bytes) * 2);
  for (auto b : bytes) append_hex(out, static_cast<std::uint8_t>(b));
  return out;
}

// Every byte that `keep` refuses becomes "%" and two upper-case hex digits.
template <typename KeepByte>
std::string percent_encode(std::string_view text, KeepByte keep) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

// Base64 with the standard alphabet ("+", "/") and "=" padding (RFC 4648 section 4).
inline std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) out.push_back(k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=');
  }
  return out;
}

// Appends `text` with its control characters written as escapes ("\n", "\r", "\t", else
// "\u{1b}"), so that a text from outside cannot start a line of its own or steer a terminal.
// C0 controls, DEL and the C1 controls (as UTF-8) are escaped; every other byte is kept.
inline void append_escaped_controls(std::string& out, std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  auto escape = [&](unsigned code) {
    switch (code) {
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      default: break;
    }
    out += "\\u{";
    if (code >= 16) out.push_back(kDigits[code >> 4]);
    out.push_back(kDigits[code & 15]);
    out.push_back('}');
  };
  // Runs of kept bytes go in one append each: log lines pass through here on every request.
  std::size_t kept_from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool control = c < 0x20 || c == 0x7f;
    const bool c1 = c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    if (!control && !c1) continue;
    out.append(text.data() + kept_from, i - kept_from);
    escape(control ? c : static_cast<unsigned char>(text[++i]));
    kept_from = i + 1;
  }
  out.append(text.data() + kept_from, text.size() - kept_from);
}

inline std::string escaped_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_controls(out, text);
  return out;
}

// ASCII letters in lower case; other bytes as they are.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The shortest decimal text that reads back as the same double, never in exponent form and
// without a fractional part when the value is whole: 52.0 -> "52", 1e-7 -> "0.0000001".
inline std::string plain_decimal(double value) {
  std::array<char, 400> buffer{};  // fixed notation of the largest double is 309 digits
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buffer.data(), end);
}

}  // namespace zv::text
