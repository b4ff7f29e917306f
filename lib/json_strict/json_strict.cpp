/*
 * Parses JSON text while watching for repeated member names, then lays out a record's members in a
 * fixed order. parse gives the tree and record returns pointers into it, so the tree must outlive
 * them and stay unchanged while they are used. Failures from both come back as a ReadError with a
 * ready message.
 */
#include "lib/json_strict/json_strict.hpp"

#include <fmt/format.h>

#include <set>

namespace zv::json_strict {

namespace {

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
    // dump() writes the value as JSON, so a string below comes with its quotes and escapes.
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string: return fmt::format("string {}", value.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

ReadError ReadError::missing(std::string_view member) { return {fmt::format("missing field `{}`", member)}; }

ReadError ReadError::duplicate(std::string_view member) { return {fmt::format("duplicate field `{}`", member)}; }

ReadError ReadError::wrong_type(std::string_view member, std::string_view expected, const Json& got) {
  return {fmt::format("invalid type: {}, expected {} (field `{}`)", describe(got), expected, member)};
}

std::expected<Json, ReadError> parse(std::string_view text) {
  // One set of names per open object, innermost last. In `{"a":1,"b":{"a":2}}` the inner `a` goes
  // into a fresh set, so it does not clash with the outer one.
  std::vector<std::set<std::string>> keys;
  std::optional<std::string> repeated;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: keys.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        // Only the first repeat is kept. Parsing goes on after it, so a syntax error later in the
        // text is reported instead of the repeat.
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && !repeated)
          repeated = parsed.get<std::string>();
        break;
      default: break;
    }
    // Returning true keeps each value in the tree; false would drop it.
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), callback);
    if (repeated) return std::unexpected(ReadError::duplicate(*repeated));
    return value;
  } catch (const Json::exception& e) {
    return std::unexpected(ReadError{e.what()});
  }
}

std::expected<std::vector<const Json*>, ReadError> record(const Json& value, std::string_view record_name,
                                                          std::initializer_list<std::string_view> names) {
  std::vector<const Json*> members;
  members.reserve(names.size());
  if (value.is_object()) {
    for (auto name : names) {
      auto it = value.find(name);
      // nullptr means absent; a member given as null yields a pointer to a null value.
      members.push_back(it == value.end() ? nullptr : &*it);
    }
    return members;
  }
  if (value.is_array()) {
    // Values in an array have no names, so a missing one cannot be located and the count must
    // match exactly.
    if (value.size() != names.size())
      return std::unexpected(ReadError{fmt::format("invalid length {}, expected struct {} with {} elements",
                                                   value.size(), record_name, names.size())});
    for (const Json& item : value) members.push_back(&item);
    return members;
  }
  return std::unexpected(ReadError{fmt::format("invalid type: {}, expected struct {}", describe(value), record_name)});
}

}  // namespace zv::json_strict
