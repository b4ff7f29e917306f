#pragma once
// The flow context of one job: its keys, the hobby-validation verdict that travels in it, and
// the typed reads the tasks and the routing conditions use (a value of another shape is absent).

#include "lib/task_graph/context.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zv::pipeline {

using FlowContext = task_graph::Context;
using FlowContextPtr = task_graph::ContextPtr;
using task_graph::Json;

namespace keys {
inline constexpr std::string_view kFinalAddOfferMsg = "final_add_offer_msg";
inline constexpr std::string_view kLocalDevMode = "local_dev_mode";
inline constexpr std::string_view kDetectedLanguage = "detected_language";
inline constexpr std::string_view kIsLakeraFlagged = "is_lakera_flagged";
inline constexpr std::string_view kIsProhibitedContentChecked = "is_prohibited_content_checked";
inline constexpr std::string_view kIsRelevanceChecked = "is_relevance_checked";
inline constexpr std::string_view kHobbyRoute = "hobby_route";
inline constexpr std::string_view kHobbyId = "hobby_id";
inline constexpr std::string_view kHobbyResult = "hobby_result";
inline constexpr std::string_view kSourceHobbyName = "source_hobby_name";
inline constexpr std::string_view kSourceHobbyLanguage = "source_hobby_language";
inline constexpr std::string_view kSimilarHobbyNames = "similar_hobby_names";
inline constexpr std::string_view kHobbyValidationResult = "hobby_validation_result";
inline constexpr std::string_view kDoHobbyTranslation = "do_hobby_translation";
inline constexpr std::string_view kOfferId = "offer_id";
}  // namespace keys

// A fresh context's chat history keeps at most this many messages.
inline constexpr std::uint64_t kChatHistoryLimit = 1000;

// The verdict on a user-proposed hobby name, stored externally tagged:
// {"ValidNew": {"confidence": 1.0}}, {"Duplicate": {"duplicate_name": .., "confidence": ..}}, ...
struct HobbyValidationResult {
  struct Duplicate {
    std::string duplicate_name;
    float confidence = 0;
    bool operator==(const Duplicate&) const = default;
  };
  struct ValidNew {
    float confidence = 0;
    bool operator==(const ValidNew&) const = default;
  };
  struct Invalid {
    std::string reason;
    float confidence = 0;
    bool operator==(const Invalid&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  std::variant<Duplicate, ValidNew, Invalid, Error> value;
  bool operator==(const HobbyValidationResult&) const = default;
};

// A confidence that is not finite is written as null.
Json hobby_validation_result_to_json(const HobbyValidationResult& result);
// Any JSON number as confidence; other members are ignored; anything else is unreadable.
std::optional<HobbyValidationResult> hobby_validation_result_from_json(const Json& json);

// The routing conditions of both graphs: each reads one key as a text.
bool is_custom_hobby_route(const FlowContext& context);
bool is_duplicate_hobby_result(const FlowContext& context);
bool is_new_hobby_result(const FlowContext& context);
bool has_hobby_id(const FlowContext& context);

}  // namespace zv::pipeline

template <>
struct zv::task_graph::ValueCodec<zv::pipeline::HobbyValidationResult> {
  static Json encode(const zv::pipeline::HobbyValidationResult& v) {
    return zv::pipeline::hobby_validation_result_to_json(v);
  }
  static std::optional<zv::pipeline::HobbyValidationResult> decode(const Json& json) {
    return zv::pipeline::hobby_validation_result_from_json(json);
  }
};
