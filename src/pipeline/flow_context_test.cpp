/*
 * Pins the JSON form of the verdict and the exact matching of the routing conditions. The tables
 * pair an input with its expected reading, and the verdict is also sent through a real context,
 * which exercises the ValueCodec specialisation in both directions.
 */
#include "src/pipeline/flow_context.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace zv::pipeline;
using R = HobbyValidationResult;

TEST(HobbyValidationResult, ReadsEachVariantAndRejectsOtherShapes) {
  struct Case {
    const char* json;
    std::optional<R> expected;
  };
  // The accepted rows show that an integer confidence and an extra member are tolerated. Each
  // refused row breaks one rule: a required member missing or of the wrong type, a tag in the
  // wrong case, a value that isn't an object, or two tags at once.
  const std::vector<Case> cases = {
      {R"({"ValidNew": {"confidence": 1}})", R{R::ValidNew{1.0f}}},
      {R"({"ValidNew": {"confidence": 0.25, "extra": true}})", R{R::ValidNew{0.25f}}},
      {R"({"Duplicate": {"duplicate_name": "Chess", "confidence": 0.9}})", R{R::Duplicate{"Chess", 0.9f}}},
      {R"({"Invalid": {"reason": "not a hobby", "confidence": 0.8}})", R{R::Invalid{"not a hobby", 0.8f}}},
      {R"({"Error": {"message": "timeout"}})", R{R::Error{"timeout"}}},
      {R"({"ValidNew": {}})", std::nullopt},
      {R"({"ValidNew": {"confidence": null}})", std::nullopt},
      {R"({"ValidNew": {"confidence": "high"}})", std::nullopt},
      {R"({"Invalid": {"confidence": 0.8}})", std::nullopt},
      {R"({"validnew": {"confidence": 1}})", std::nullopt},
      {R"("ValidNew")", std::nullopt},
      {R"({"ValidNew": {"confidence": 1}, "Error": {"message": "x"}})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hobby_validation_result_from_json(Json::parse(c.json)), c.expected) << c.json;
  }
}

TEST(HobbyValidationResult, WritesTheTaggedFormAndNullForANonFiniteConfidence) {
  EXPECT_EQ(hobby_validation_result_to_json(R{R::ValidNew{1.0f}}), Json::parse(R"({"ValidNew": {"confidence": 1.0}})"));
  // NaN never equals itself, so the check is made on the written JSON, where it has become null.
  EXPECT_EQ(hobby_validation_result_to_json(R{R::Invalid{"no", std::numeric_limits<float>::quiet_NaN()}}),
            Json::parse(R"({"Invalid": {"reason": "no", "confidence": null}})"));
  FlowContext context;
  // The typed set and get choose the codec by the type R. The confidence 0.5 is exact in binary,
  // so the float comparison can be strict.
  context.set(std::string(keys::kHobbyValidationResult), R{R::Duplicate{"Go", 0.5f}});
  EXPECT_EQ(context.get<R>(keys::kHobbyValidationResult), (R{R::Duplicate{"Go", 0.5f}}));
}

TEST(RoutingConditions, ReadTheirKeyAsAnExactText) {
  struct Case {
    const char* key;
    Json value;
    bool (*condition)(const FlowContext&);
    bool holds;
  };
  // The hobby_id rows test presence, not content: an empty text holds, while null and 42 do not.
  const std::vector<Case> cases = {
      {"hobby_route", "custom", is_custom_hobby_route, true},
      {"hobby_route", "Custom", is_custom_hobby_route, false},
      {"hobby_route", "existing", is_custom_hobby_route, false},
      {"hobby_result", "duplicate", is_duplicate_hobby_result, true},
      {"hobby_result", "new", is_new_hobby_result, true},
      {"hobby_result", 1, is_new_hobby_result, false},
      {"hobby_result", "invalid", is_new_hobby_result, false},
      {"hobby_id", "", has_hobby_id, true},
      {"hobby_id", nullptr, has_hobby_id, false},
      {"hobby_id", 42, has_hobby_id, false},
  };
  for (const auto& c : cases) {
    FlowContext context;
    // Checked on the empty context before the key is set, so each condition is also shown to be
    // false when its key is absent.
    EXPECT_FALSE(c.condition(context)) << c.key << " absent";
    context.set_json(c.key, c.value);
    EXPECT_EQ(c.condition(context), c.holds) << c.key << " = " << c.value.dump();
  }
}

}  // namespace
