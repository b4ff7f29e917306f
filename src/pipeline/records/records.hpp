#pragma once
// The records in which the pipeline reads the answers of its outside services, the JSON-schema
// nodes it writes into structured-output requests, and the moderation request's input parts.
//
//   auto answer = json_reader::read<OmniModerationResponse>(response.body);
//   if (!answer) return fail("Failed to parse: " + answer.error().display());
//
// Every answer record reads through lib/json_reader, so a member named twice, a missing member
// or a value of the wrong type fails with that reader's texts; every record may also arrive as an
// array of its members' values in declaration order. The three verdict records
// (GeminiRelevanceResponse, ValidationResponse, BorderlineValidationResponse) are read the same
// way from the model's answer text.

#include "lib/json_reader/json_reader.hpp"
#include "src/core/config/app_config.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zv::config {

// The detector levels are the configuration's own type, read from the same texts; the hook
// lives beside the type so that the reader finds it.
constexpr auto json_enum(json_reader::Of<LakeraConfidenceLevel>) {
  namespace jr = json_reader;
  using L = LakeraConfidenceLevel;
  return jr::enumeration("LakeraConfidenceLevel", jr::unit("l1_confident", L::L1Confident),
                         jr::unit("l2_very_likely", L::L2VeryLikely), jr::unit("l3_likely", L::L3Likely),
                         jr::unit("l4_less_likely", L::L4LessLikely), jr::unit("l5_unlikely", L::L5Unlikely),
                         jr::unit("no_level", L::NoLevel));
}

}  // namespace zv::config

namespace zv::pipeline {

namespace jr = zv::json_reader;
using config::LakeraConfidenceLevel;

struct ModerationResultObj {
  bool flagged = false;
  std::unordered_map<std::string, bool> categories;
};
constexpr auto json_record(jr::Of<ModerationResultObj>) {
  return jr::record("ModerationResultObj", jr::field("flagged", &ModerationResultObj::flagged),
                    jr::field("categories", &ModerationResultObj::categories));
}

struct OmniModerationResponse {
  std::vector<ModerationResultObj> results;
};
constexpr auto json_record(jr::Of<OmniModerationResponse>) {
  return jr::record("OmniModerationResponse", jr::field("results", &OmniModerationResponse::results));
}

struct LakeraResultsItem {
  std::string detector_type;
  LakeraConfidenceLevel result = LakeraConfidenceLevel::NoLevel;
};
constexpr auto json_record(jr::Of<LakeraResultsItem>) {
  return jr::record("LakeraResultsItem", jr::field("detector_type", &LakeraResultsItem::detector_type),
                    jr::field("result", &LakeraResultsItem::result));
}

struct LakeraDetectionResponse {
  std::vector<LakeraResultsItem> results;
};
constexpr auto json_record(jr::Of<LakeraDetectionResponse>) {
  return jr::record("LakeraDetectionResponse", jr::defaulted("results", &LakeraDetectionResponse::results));
}

struct LanguagelayerDetectionResult {
  std::string language_code;
  double probability = 0;
};
constexpr auto json_record(jr::Of<LanguagelayerDetectionResult>) {
  return jr::record("LanguagelayerDetectionResult",
                    jr::field("language_code", &LanguagelayerDetectionResult::language_code),
                    jr::field("probability", &LanguagelayerDetectionResult::probability));
}

struct LanguagelayerResponse {
  std::optional<bool> success;
  std::optional<std::vector<LanguagelayerDetectionResult>> results;
};
constexpr auto json_record(jr::Of<LanguagelayerResponse>) {
  return jr::record("LanguagelayerResponse", jr::field("success", &LanguagelayerResponse::success),
                    jr::field("results", &LanguagelayerResponse::results));
}

// `LanguagelayerResponse { success: Some(true), results: Some([LanguagelayerDetectionResult {
// language_code: "en", probability: 0.9 }]) }`, absent values as None.
std::string debug_text(const LanguagelayerResponse& response);
std::string debug_text(const LanguagelayerDetectionResult& result);

struct GeminiPartResponse {
  std::string text;
};
constexpr auto json_record(jr::Of<GeminiPartResponse>) {
  return jr::record("GeminiPartResponse", jr::field("text", &GeminiPartResponse::text));
}

struct GeminiContentResponse {
  std::vector<GeminiPartResponse> parts;
};
constexpr auto json_record(jr::Of<GeminiContentResponse>) {
  return jr::record("GeminiContentResponse", jr::field("parts", &GeminiContentResponse::parts));
}

struct GeminiCandidate {
  GeminiContentResponse content;
};
constexpr auto json_record(jr::Of<GeminiCandidate>) {
  return jr::record("GeminiCandidate", jr::field("content", &GeminiCandidate::content));
}

struct GeminiResponse {
  std::vector<GeminiCandidate> candidates;
};
constexpr auto json_record(jr::Of<GeminiResponse>) {
  return jr::record("GeminiResponse", jr::field("candidates", &GeminiResponse::candidates));
}

struct GeminiRelevanceResponse {
  bool is_relevant = false;
  std::optional<std::string> reason;
};
constexpr auto json_record(jr::Of<GeminiRelevanceResponse>) {
  return jr::record("GeminiRelevanceResponse", jr::field("is_relevant", &GeminiRelevanceResponse::is_relevant),
                    jr::field("reason", &GeminiRelevanceResponse::reason));
}

// The same shape serves both chat-completions answers.
struct OpenAIMessageResponse {
  std::string content;
};
constexpr auto json_record(jr::Of<OpenAIMessageResponse>) {
  return jr::record("OpenAIMessageResponse", jr::field("content", &OpenAIMessageResponse::content));
}

struct OpenAIChoice {
  OpenAIMessageResponse message;
};
constexpr auto json_record(jr::Of<OpenAIChoice>) {
  return jr::record("OpenAIChoice", jr::field("message", &OpenAIChoice::message));
}

struct OpenAIHobbyValidationResponse {
  std::vector<OpenAIChoice> choices;
};
constexpr auto json_record(jr::Of<OpenAIHobbyValidationResponse>) {
  return jr::record("OpenAIHobbyValidationResponse", jr::field("choices", &OpenAIHobbyValidationResponse::choices));
}

struct OpenAIChatCompletionsResponse {
  std::vector<OpenAIChoice> choices;
};
constexpr auto json_record(jr::Of<OpenAIChatCompletionsResponse>) {
  return jr::record("OpenAIChatCompletionsResponse", jr::field("choices", &OpenAIChatCompletionsResponse::choices));
}

struct ValidationResponse {
  bool is_valid = false;
  bool is_duplicate = false;
  std::optional<std::string> duplicate_name;
  float confidence = 0;
  std::string reason;
};
constexpr auto json_record(jr::Of<ValidationResponse>) {
  return jr::record("ValidationResponse", jr::field("is_valid", &ValidationResponse::is_valid),
                    jr::field("is_duplicate", &ValidationResponse::is_duplicate),
                    jr::field("duplicate_name", &ValidationResponse::duplicate_name),
                    jr::field("confidence", &ValidationResponse::confidence),
                    jr::defaulted("reason", &ValidationResponse::reason));
}

struct BorderlineValidationResponse {
  bool is_duplicate = false;
  std::string reason;
  float confidence = 0;
};
constexpr auto json_record(jr::Of<BorderlineValidationResponse>) {
  return jr::record("BorderlineValidationResponse", jr::field("is_duplicate", &BorderlineValidationResponse::is_duplicate),
                    jr::field("reason", &BorderlineValidationResponse::reason),
                    jr::field("confidence", &BorderlineValidationResponse::confidence));
}

struct EmbeddingData {
  std::vector<float> embedding;
  std::uint64_t index = 0;
};
constexpr auto json_record(jr::Of<EmbeddingData>) {
  return jr::record("EmbeddingData", jr::field("embedding", &EmbeddingData::embedding),
                    jr::field("index", &EmbeddingData::index));
}

struct BatchEmbeddingResponse {
  std::vector<EmbeddingData> data;
};
constexpr auto json_record(jr::Of<BatchEmbeddingResponse>) {
  return jr::record("BatchEmbeddingResponse", jr::field("data", &BatchEmbeddingResponse::data));
}

struct TranslationResponse {
  std::string translation_text;
};
constexpr auto json_record(jr::Of<TranslationResponse>) {
  return jr::record("TranslationResponse", jr::field("translation_text", &TranslationResponse::translation_text));
}

// The names of the categories marked true, each once, in the map's own order (which no caller
// may rely on); the map is consumed.
std::vector<std::string> flagged_categories(std::unordered_map<std::string, bool> categories);

// JSON-schema nodes of the structured-output requests; absent members leave no key.
struct PropertyItems {
  std::string type;
};
struct PropertyType {
  std::string type;
  std::optional<PropertyItems> items;
  std::optional<std::vector<PropertyType>> any_of;
};
// {"type": ..., "items": {"type": ...}, "anyOf": [...]}, in that order.
nlohmann::ordered_json to_json(const PropertyType& node);
nlohmann::ordered_json to_json(const PropertyItems& items);

// An element of the moderation request's input list: "type" first, then the part's members.
struct ModerationTextPart {
  std::string text;
};
struct ModerationImagePart {
  std::string url;  // a data URL
};
nlohmann::ordered_json to_json(const ModerationTextPart& part);   // {"type":"text","text":...}
nlohmann::ordered_json to_json(const ModerationImagePart& part);  // {"type":"image_url","image_url":{"url":...}}

}  // namespace zv::pipeline
