#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zv::utf8 {

// Length of the well-formed sequence starting at text[at] (1 to 4), or 0: no overlong forms,
// no surrogates, nothing above U+10FFFF.
std::size_t sequence_length(std::string_view text, std::size_t at);

bool valid(std::string_view text);

// Every byte that does not start a well-formed sequence becomes U+FFFD.
std::string repaired(std::string_view text);

// Where well-formed text stops: the bytes before `valid_up_to` are fine; `error_length` is
// the length of the broken sequence there (1 to 3), or nothing when the text ends inside a
// sequence that could still have been completed.
struct Fault {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_length;
};
std::optional<Fault> first_fault(std::string_view text);

// The code point starting at text[at] and its length; U+FFFD and 1 where no well-formed
// sequence starts.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at);

// Code points (of well-formed text).
std::size_t scalar_count(std::string_view text);

// Without the characters of Unicode's White_Space property at either end.
std::string_view trim_white_space(std::string_view text);

// Full Unicode upper-casing, the same in every language ("straße" -> "STRASSE"); bytes that
// are not UTF-8 become U+FFFD.
std::string to_upper(std::string_view text);

}  // namespace zv::utf8
