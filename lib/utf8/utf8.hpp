#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace zv::utf8 {

// Length of the well-formed sequence starting at text[at] (1 to 4), or 0: no overlong forms,
// no surrogates, nothing above U+10FFFF.
std::size_t sequence_length(std::string_view text, std::size_t at);

bool valid(std::string_view text);

// Every byte that does not start a well-formed sequence becomes U+FFFD.
std::string repaired(std::string_view text);

// Without the characters of Unicode's White_Space property at either end.
std::string_view trim_white_space(std::string_view text);

// Full Unicode upper-casing, the same in every language ("straße" -> "STRASSE"); bytes that
// are not UTF-8 become U+FFFD.
std::string to_upper(std::string_view text);

}  // namespace zv::utf8
