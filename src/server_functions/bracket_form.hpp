#pragma once
// URL-encoded bodies whose keys nest in brackets (command[Describe][tags][0][New]=a), read
// into a tree of levels from which the argument records are decoded.
//
// A fault that concerns only one key (a key given twice, a key used for a value and for
// members) does not fail the reading: it turns that key's level into an invalid level, which
// reports its message when a field decodes it and passes unnoticed under a key that names no
// field. Faults of the text itself (broken UTF-8 once decoded, a key ending inside a bracket,
// an index that does not fit) fail the reading at once.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::server_functions {

struct FormLevel {
  enum class Kind { uninitialised, nested, ordered_seq, sequence, flat, invalid };
  Kind kind = Kind::uninitialised;
  std::string text;                           // flat: the value; invalid: the message
  std::map<std::string, FormLevel> members;   // nested, ordered by name (bytes)
  std::map<std::uint64_t, FormLevel> items;   // ordered_seq, by index
  std::vector<FormLevel> sequence;            // sequence ("[]" keys), in body order

  static FormLevel flat(std::string value) { return {Kind::flat, std::move(value), {}, {}, {}}; }
  static FormLevel invalid(std::string message) { return {Kind::invalid, std::move(message), {}, {}, {}}; }
};

// At most this many bracketed segments follow a key's root name; the rest of a longer key,
// brackets included, is one member name of the last level reached.
inline constexpr std::size_t kMaxKeySegments = 5;

// The root level of the body (nested, or invalid when a root key was a list element).
std::expected<FormLevel, std::string> parse_bracket_form(std::string_view body);

// The level as the messages show it: Nested({"a": Flat("b")}), OrderedSeq({0: Flat("x")}),
// Sequence([...]), Invalid("..."), Uninitialised.
std::string level_debug(const FormLevel& level);

// Why the bytes are not UTF-8: "invalid utf-8 sequence of {} bytes from index {}" or
// "incomplete utf-8 byte sequence from index {}"; nothing for well-formed text.
std::optional<std::string> utf8_problem(std::string_view bytes);

}  // namespace zv::server_functions
