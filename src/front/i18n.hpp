#pragma once
// The front end's interface languages: the language table, the choice of a request's language
// (path, then the "lang" cookie, then Accept-Language, then English) and the message lookup.

#include "lib/http/message.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::front {

struct InterfaceLanguage {
  std::string_view id;  // also the path segment, the cookie value and the message locale
  std::string_view name;
  std::string_view dir;  // "ltr", "rtl" or "auto"
};

// en, es, pt, ru, uk in that order; the first is the default.
std::span<const InterfaceLanguage> interface_languages();
const InterfaceLanguage& default_language();

// A tag resolved to a row: exact identifier first, then by language subtag alone.
const InterfaceLanguage* match_language(std::string_view tag);
// Tags by weight, highest first; equal weights keep header order.
std::vector<std::string> parse_accept_language(std::string_view value);
// The piece after the first "/", empty for "/"; none for a path without "/".
std::optional<std::string_view> path_language_segment(std::string_view path);
// Exact, case-sensitive comparison with the table's ids.
bool is_supported_language(std::string_view segment);
const InterfaceLanguage& detect_language(const http::Request& request);

using MessageArgs = std::vector<std::pair<std::string, std::string>>;
// The message in `language`, else in English, else "Unknown localization {key}".
std::string translate_message(const InterfaceLanguage& language, std::string_view key, const MessageArgs& args = {});

}  // namespace zv::front
