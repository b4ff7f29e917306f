#include "lib/otlp/trace_context.hpp"

#include "lib/text/text.hpp"

#include <algorithm>
#include <vector>

namespace zv::otlp {
namespace {

using text::trim_blanks;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is invalid here
}

std::optional<std::uint8_t> hex_byte(std::string_view two) {
  int hi = hex_value(two[0]), lo = hex_value(two[1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<std::uint8_t>(hi * 16 + lo);
}

template <std::size_t N>
bool parse_hex(std::string_view text, std::array<std::uint8_t, N>& out) {
  if (text.size() != 2 * N) return false;
  bool any = false;
  for (std::size_t i = 0; i < N; ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    any = any || out[i] != 0;
  }
  return any;
}

bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' || c == '/';
}

bool valid_key(std::string_view key) {
  // "tenant@system" or a simple key: lower-case letter or digit first, at most 256 characters.
  auto at = key.find('@');
  auto simple = [](std::string_view k, std::size_t max) {
    if (k.empty() || k.size() > max) return false;
    if (!((k[0] >= 'a' && k[0] <= 'z') || (k[0] >= '0' && k[0] <= '9'))) return false;
    return std::all_of(k.begin(), k.end(), key_char);
  };
  if (at == std::string_view::npos) return simple(key, 256);
  return simple(key.substr(0, at), 241) && simple(key.substr(at + 1), 14);
}

bool valid_value(std::string_view value) {
  if (value.empty() || value.size() > 256 || value.back() == ' ') return false;
  return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != ',' && c != '='; });
}

}  // namespace

std::string format_traceparent(const TraceParent& parent) {
  std::string out = "00-";
  for (auto b : parent.trace_id) text::append_hex(out, b);
  out.push_back('-');
  for (auto b : parent.span_id) text::append_hex(out, b);
  out += (parent.flags & 1) ? "-01" : "-00";
  return out;
}

std::optional<TraceParent> parse_traceparent(std::string_view text) {
  text = trim_blanks(text);
  if (text.size() < 55) return std::nullopt;
  auto version = hex_byte(text.substr(0, 2));
  if (!version || *version == 0xff) return std::nullopt;
  if (*version == 0 && text.size() != 55) return std::nullopt;
  if (text.size() > 55 && text[55] != '-') return std::nullopt;
  if (text[2] != '-' || text[35] != '-' || text[52] != '-') return std::nullopt;
  TraceParent out;
  if (!parse_hex(text.substr(3, 32), out.trace_id) || !parse_hex(text.substr(36, 16), out.span_id)) return std::nullopt;
  auto flags = hex_byte(text.substr(53, 2));
  if (!flags) return std::nullopt;
  out.flags = *flags;
  return out;
}

std::optional<std::string> parse_tracestate(std::string_view text) {
  std::vector<std::string_view> members;
  std::vector<std::string_view> keys;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto comma = text.find(',', pos);
    auto member = trim_blanks(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (member.empty()) continue;
    auto eq = member.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    auto key = member.substr(0, eq);
    if (!valid_key(key) || !valid_value(member.substr(eq + 1))) return std::nullopt;
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return std::nullopt;
    keys.push_back(key);
    members.push_back(member);
  }
  if (members.size() > 32) return std::nullopt;
  std::string out;
  for (auto m : members) {
    if (!out.empty()) out.push_back(',');
    out.append(m);
  }
  return out;
}

}  // namespace zv::otlp
