/*
 * Converts the hobby verdict to and from its tagged JSON form and answers the routing questions
 * from the context. Writing accepts any verdict, while reading demands exactly one known tag with
 * its required members in the right types and otherwise returns nothing. The two are not fully
 * symmetric: a confidence written as null is refused on reading. The routing conditions give false
 * for an absent or wrongly typed value, so a graph then takes its second target.
 */
#include "src/pipeline/flow_context.hpp"

#include <cmath>

namespace zv::pipeline {

namespace {

// JSON has no form for NaN or infinity.
Json confidence_json(float confidence) { return std::isfinite(confidence) ? Json(confidence) : Json(nullptr); }

std::optional<float> read_confidence(const Json& fields) {
  auto it = fields.find("confidence");
  // Integers pass too, so 1 becomes 1.0f, while null and "high" give nothing. The range is not
  // checked: 1.5 is returned as it is.
  if (it == fields.end() || !it->is_number()) return std::nullopt;
  return static_cast<float>(it->get<double>());
}

std::optional<std::string> read_text(const Json& fields, const char* name) {
  auto it = fields.find(name);
  if (it == fields.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool text_equals(const FlowContext& context, std::string_view key, std::string_view expected) {
  auto value = context.get<std::string>(key);
  // The comparison is exact and case-sensitive, so "Custom" does not match "custom".
  return value && *value == expected;
}

}  // namespace

Json hobby_validation_result_to_json(const HobbyValidationResult& result) {
  using R = HobbyValidationResult;
  return std::visit(
      [](const auto& v) -> Json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, R::Duplicate>) {
          return {{"Duplicate", {{"duplicate_name", v.duplicate_name}, {"confidence", confidence_json(v.confidence)}}}};
        } else if constexpr (std::is_same_v<V, R::ValidNew>) {
          return {{"ValidNew", {{"confidence", confidence_json(v.confidence)}}}};
        } else if constexpr (std::is_same_v<V, R::Invalid>) {
          return {{"Invalid", {{"reason", v.reason}, {"confidence", confidence_json(v.confidence)}}}};
        } else {
          // Takes the one alternative left, Error. A new alternative without a message member
          // would fail to compile here, so it needs its own branch above.
          return {{"Error", {{"message", v.message}}}};
        }
      },
      result.value);
}

std::optional<HobbyValidationResult> hobby_validation_result_from_json(const Json& json) {
  using R = HobbyValidationResult;
  // The size is checked before begin() is read, since an empty object has no first member. Two
  // tags would leave the verdict ambiguous and are refused.
  if (!json.is_object() || json.size() != 1) return std::nullopt;
  const std::string& name = json.begin().key();
  const Json& fields = json.begin().value();
  if (!fields.is_object()) return std::nullopt;
  if (name == "ValidNew") {
    auto confidence = read_confidence(fields);
    if (!confidence) return std::nullopt;
    return R{R::ValidNew{*confidence}};
  }
  if (name == "Duplicate") {
    auto duplicate = read_text(fields, "duplicate_name");
    auto confidence = read_confidence(fields);
    if (!duplicate || !confidence) return std::nullopt;
    return R{R::Duplicate{std::move(*duplicate), *confidence}};
  }
  if (name == "Invalid") {
    auto reason = read_text(fields, "reason");
    auto confidence = read_confidence(fields);
    if (!reason || !confidence) return std::nullopt;
    return R{R::Invalid{std::move(*reason), *confidence}};
  }
  if (name == "Error") {
    auto message = read_text(fields, "message");
    if (!message) return std::nullopt;
    return R{R::Error{std::move(*message)}};
  }
  // An unknown tag ends here, and so does one in another case, such as "validnew".
  return std::nullopt;
}

bool is_custom_hobby_route(const FlowContext& context) { return text_equals(context, keys::kHobbyRoute, "custom"); }
bool is_duplicate_hobby_result(const FlowContext& context) {
  return text_equals(context, keys::kHobbyResult, "duplicate");
}
bool is_new_hobby_result(const FlowContext& context) { return text_equals(context, keys::kHobbyResult, "new"); }
// An empty text still counts as an id; null or a number does not.
bool has_hobby_id(const FlowContext& context) { return context.get<std::string>(keys::kHobbyId).has_value(); }

}  // namespace zv::pipeline
