/*
 * Finds the language named in a path and picks one from an Accept-Language header. The path
 * helpers return views into the caller's text, so that text has to outlive them. The choice walks
 * the header item by item, normalizes each one and takes the first exact match.
 */
#include "src/core/request_context/language.hpp"

#include <algorithm>

namespace zv::request_context {

std::string_view first_path_segment(std::string_view path) {
  // Just one slash is dropped, so "//en" gives an empty segment and not "en".
  if (path.starts_with('/')) path.remove_prefix(1);
  return path.substr(0, path.find('/'));
}

bool is_language_segment(std::string_view segment) {
  return segment.size() == 2 &&
         std::all_of(segment.begin(), segment.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b < 0x7f);
  });
}

std::string header_item_before_parameters(std::string_view item) {
  const auto first = item.find_first_not_of(" \t");
  // Blank items end here; the length below needs a real first position. For "  es " first is 2 and
  // last is 3, giving length 2.
  if (first == std::string_view::npos) return {};
  item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
  item = item.substr(0, item.find(';'));
  std::string out(item);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string choose_language(std::optional<std::string_view> accept_language,
                            const std::vector<std::string>& available,
                            std::string_view default_code) {
  // The header is judged as a whole: one bad byte drops its good items too.
  if (accept_language && is_visible_ascii(*accept_language)) {
    std::string_view rest = *accept_language;
    while (true) {
      const auto comma = rest.find(',');
      const std::string item = header_item_before_parameters(rest.substr(0, comma));
      if (std::find(available.begin(), available.end(), item) != available.end()) return item;
      // Tested after the match, so the last item, which has no comma behind it, is still tried.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return std::string(default_code);
}

}  // namespace zv::request_context
