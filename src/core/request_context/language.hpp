#pragma once
// Which language a request names in its path, and which one to send it to when it names none.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::request_context {

inline constexpr std::string_view kDefaultLanguage = "en";

// The piece between the leading "/" and the next one; empty for "/".
std::string_view first_path_segment(std::string_view path);
// Exactly two bytes in "a".."z": "EN", "eng" and "" are not language segments.
bool is_language_segment(std::string_view segment);

// What a header value must be before it is read as text: visible ASCII, space or tab.
bool is_visible_ascii(std::string_view value);

// One item of a comma-separated header: trimmed, cut before ";" (not trimmed again), lower case.
std::string header_item_before_parameters(std::string_view item);

// The first Accept-Language item, in header order, equal to an available code; quality values
// play no part. The default when the header is absent, not text, or nothing matches.
std::string choose_language(std::optional<std::string_view> accept_language,
                            const std::vector<std::string>& available,
                            std::string_view default_code = kDefaultLanguage);

}  // namespace zv::request_context
