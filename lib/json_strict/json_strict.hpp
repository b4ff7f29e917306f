#pragma once
// Strict reading of JSON records: a member named twice in one object is an error, and a
// record may come as an object (unknown members ignored) or as an array of its values in
// declaration order.
//
//   auto json = json_strict::parse(body);                       // duplicate member fails
//   auto m = json_strict::record(*json, "Geometry", {"type", "coordinates"});
//   if (m && (*m)[1] != nullptr) ...                            // nullptr: member absent

#include <nlohmann/json.hpp>

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace zv::json_strict {

using Json = nlohmann::json;

struct ReadError {
  std::string message;
  const std::string& text() const { return message; }

  static ReadError missing(std::string_view member);
  static ReadError duplicate(std::string_view member);
  // "invalid type: string \"x\", expected a number" for member `member`.
  static ReadError wrong_type(std::string_view member, std::string_view expected, const Json& got);
};

// The whole text as one JSON value (white space around it only); fails on a member that
// repeats within one object.
std::expected<Json, ReadError> parse(std::string_view text);

// The members of a record, in the order of `names`: from an object by name (nullptr where
// absent), or from an array holding exactly one value per name.
std::expected<std::vector<const Json*>, ReadError> record(const Json& value, std::string_view record_name,
                                                          std::initializer_list<std::string_view> names);

}  // namespace zv::json_strict
