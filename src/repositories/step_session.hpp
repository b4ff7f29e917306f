#pragma once
// The wizard session's answers (hobby, description, location) and their one JSON form,
// shared by the session store, the server function that returns it and the step logic.

#include "src/db/types.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zv {

// The id of an existing hobby as text; empty in the placeholder session.
struct HobbyId {
  std::string value;
  bool operator==(const HobbyId&) const = default;
};

struct OwnHobby {
  std::string hobby;
  std::string language_code;
  bool operator==(const OwnHobby&) const = default;
};

using HobbyChoice = std::variant<HobbyId, OwnHobby>;

struct RootListingSummary {
  db::Uuid id;
  std::string title;
  bool operator==(const RootListingSummary&) const = default;
};

struct Title {
  std::string value;
  bool operator==(const Title&) const = default;
};
using TitleOrParent = std::variant<Title, RootListingSummary>;  // "Title", "ParentPost"

struct UserHobbyTagSummary {
  db::Uuid id;
  std::string name;
  bool operator==(const UserHobbyTagSummary&) const = default;
};

struct NewTag {
  std::string name;
  bool operator==(const NewTag&) const = default;
};
using DescribeTag = std::variant<UserHobbyTagSummary, NewTag>;  // "Existing", "New"

struct DescribeStep {
  TitleOrParent title_or_parent;
  std::string offer;
  std::string post_type_code;
  std::vector<DescribeTag> tags;
  bool operator==(const DescribeStep&) const = default;
};

using Latitude = double;
using Longitude = double;

struct Coordinates {
  Latitude latitude = 0;
  Longitude longitude = 0;
  bool operator==(const Coordinates&) const = default;
};

struct LocationStep {
  Coordinates coordinates;
  std::string country_code;
  std::optional<std::string> region;
  std::optional<std::string> city;
  bool operator==(const LocationStep&) const = default;
};

struct StepSession {
  HobbyChoice hobby;
  std::optional<DescribeStep> describe;
  std::optional<LocationStep> location;
  bool operator==(const StepSession&) const = default;

  // What an update starts from when nothing is stored: an empty hobby id, nothing else.
  static StepSession placeholder() { return StepSession{HobbyId{""}, std::nullopt, std::nullopt}; }
};

// Writes every key; absent optionals as null, "tags" always an array. Fails only for a
// coordinate that is not a finite number or a text that is not UTF-8 (JSON has no form for them).
std::expected<nlohmann::json, std::string> step_session_to_json(const StepSession& session);

// Strict reading: required keys, exact JSON types, single-key enum objects; unknown keys are
// ignored. The error text names the offending place, e.g. "missing field `hobby`".
std::expected<StepSession, std::string> step_session_from_json(const nlohmann::json& document);

}  // namespace zv
