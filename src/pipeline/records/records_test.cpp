/*
 * Pins down how the pipeline's records are read from JSON and written back out. One table feeds
 * small documents to the reader of each record and compares the exact error text, or "ok". A
 * second test looks at the values that successful reads produce, which the table leaves unchecked.
 * The remaining tests cover the debug text, the list of flagged categories and the exact
 * serialized form of schema nodes and moderation parts. The tests share no state and can run in
 * any order.
 */
#include "src/pipeline/records/records.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace zv::pipeline {
namespace {

// Folds a read into one string, so that accepted and refused documents fit the same table. The
// value itself is dropped: "ok" says only that the text was accepted, not what was stored.
template <typename T>
std::string outcome(std::string_view text) {
  auto r = jr::read<T>(text);
  return r ? std::string("ok") : r.error().display();
}

// One row of the refusal table. A plain function pointer is enough for the reader because every
// instantiation of outcome has the same signature, whatever record it reads.
struct Case {
  std::string (*read)(std::string_view);
  // Only labels a failing row and does not select the reader, so it has to be kept in step with
  // the template argument by hand. The view is fine here because the rows pass string literals,
  // which live for the whole program.
  std::string_view record;
  std::string text;
  // An owning string, since the row for an unknown level joins its text at run time and a view of
  // that temporary would dangle.
  std::string expected;
};

// The rows go record by record and mix three kinds of input: objects, arrays holding the members'
// values by position, and values of the wrong type. They also fix how lenient each member is.
// Unknown members such as "id" are skipped. An optional member may be absent or null in an object.
// A defaulted member may be absent, but null is refused, as with "results" of
// LakeraDetectionResponse. Changing a field between these kinds in its json_record hook changes
// the outcome here.
TEST(Records, ReadersRefuseWithExactTexts) {
  // The error text lists the variants in the order in which the enumeration hook names them, so
  // adding or reordering a level there means editing this string too.
  const std::string levels = "`l1_confident`, `l2_very_likely`, `l3_likely`, `l4_less_likely`, `l5_unlikely`, `no_level`";
  // In array form each record adds one bracket level. [[[true, {"hate": false}]]] opens the
  // response, then its results list, then one result holding flagged and categories. The six
  // brackets around "deep" are response, candidates, candidate, content, parts and part. A
  // defaulted last value may be left off: four values satisfy ValidationResponse, while three stop
  // at confidence, and the message still counts all five members. An optional value may not be
  // left off, so [true] fails for LanguagelayerResponse. A surplus value is reported where it
  // starts: in ["x", "y"] the second quote opens at column 7.
  const Case cases[] = {
      {outcome<OmniModerationResponse>, "OmniModerationResponse", R"({"id": "m", "results": [], "model": {"x": [1]}})", "ok"},
      {outcome<OmniModerationResponse>, "OmniModerationResponse", R"({"id": "m"})", "missing field `results`"},
      {outcome<OmniModerationResponse>, "OmniModerationResponse", R"({"results": [], "results": []})", "duplicate field `results`"},
      {outcome<OmniModerationResponse>, "OmniModerationResponse", R"({"results": {}})", "invalid type: map, expected a sequence"},
      {outcome<OmniModerationResponse>, "OmniModerationResponse", R"({"results": [5]})",
       "invalid type: integer `5`, expected struct ModerationResultObj"},
      {outcome<OmniModerationResponse>, "OmniModerationResponse", R"([[[true, {"hate": false}]]])", "ok"},
      {outcome<OmniModerationResponse>, "OmniModerationResponse", "[]",
       "invalid length 0, expected struct OmniModerationResponse with 1 element"},
      {outcome<OmniModerationResponse>, "OmniModerationResponse", "null",
       "invalid type: null, expected struct OmniModerationResponse"},

      {outcome<ModerationResultObj>, "ModerationResultObj", R"({"flagged": true})", "missing field `categories`"},
      {outcome<ModerationResultObj>, "ModerationResultObj", R"({"flagged": true, "categories": {"hate": null}})",
       "invalid type: null, expected a boolean"},
      {outcome<ModerationResultObj>, "ModerationResultObj", R"({"flagged": "true", "categories": {}})",
       "invalid type: string \"true\", expected a boolean"},
      {outcome<ModerationResultObj>, "ModerationResultObj", R"({"categories": {}, "flagged": false, "flagged": true})",
       "duplicate field `flagged`"},
      {outcome<ModerationResultObj>, "ModerationResultObj", R"({"flagged": false, "categories": ["hate"]})",
       "invalid type: sequence, expected a map"},
      {outcome<ModerationResultObj>, "ModerationResultObj", "[true]",
       "invalid length 1, expected struct ModerationResultObj with 2 elements"},

      {outcome<LakeraDetectionResponse>, "LakeraDetectionResponse", "{}", "ok"},
      {outcome<LakeraDetectionResponse>, "LakeraDetectionResponse", "[]", "ok"},
      {outcome<LakeraDetectionResponse>, "LakeraDetectionResponse", R"({"results": null})",
       "invalid type: null, expected a sequence"},
      {outcome<LakeraDetectionResponse>, "LakeraDetectionResponse", R"({"results": [], "results": []})",
       "duplicate field `results`"},

      {outcome<LakeraResultsItem>, "LakeraResultsItem", R"({"detector_type": "x", "result": "L1_CONFIDENT"})",
       "unknown variant `L1_CONFIDENT`, expected one of " + levels},
      {outcome<LakeraResultsItem>, "LakeraResultsItem", R"({"detector_type": "x", "result": {"l3_likely": null}})", "ok"},
      {outcome<LakeraResultsItem>, "LakeraResultsItem", R"({"detector_type": "x", "result": {"l3_likely": 1}})",
       "invalid type: integer `1`, expected unit"},
      {outcome<LakeraResultsItem>, "LakeraResultsItem", R"({"result": "no_level"})", "missing field `detector_type`"},
      {outcome<LakeraResultsItem>, "LakeraResultsItem", R"({"detector_type": 1, "result": "no_level"})",
       "invalid type: integer `1`, expected a string"},
      {outcome<LakeraResultsItem>, "LakeraResultsItem", R"(["x"])",
       "invalid length 1, expected struct LakeraResultsItem with 2 elements"},
      {outcome<LakeraResultsItem>, "LakeraResultsItem", R"(["x", "l5_unlikely"])", "ok"},

      {outcome<LanguagelayerResponse>, "LanguagelayerResponse", R"({"success": null})", "ok"},
      {outcome<LanguagelayerResponse>, "LanguagelayerResponse", R"({"success": 1})", "invalid type: integer `1`, expected a boolean"},
      {outcome<LanguagelayerResponse>, "LanguagelayerResponse", R"({"success": true, "success": true})",
       "duplicate field `success`"},
      {outcome<LanguagelayerResponse>, "LanguagelayerResponse", "[true, null]", "ok"},
      {outcome<LanguagelayerResponse>, "LanguagelayerResponse", "[true]",
       "invalid length 1, expected struct LanguagelayerResponse with 2 elements"},
      {outcome<LanguagelayerResponse>, "LanguagelayerResponse", R"({"results": [{"language_code": "en"}]})",
       "missing field `probability`"},
      {outcome<LanguagelayerDetectionResult>, "LanguagelayerDetectionResult",
       R"({"language_code": "en", "probability": "0.9"})", "invalid type: string \"0.9\", expected f64"},
      {outcome<LanguagelayerDetectionResult>, "LanguagelayerDetectionResult",
       R"({"language_code": "en", "language_code": "de", "probability": 1})", "duplicate field `language_code`"},
      {outcome<LanguagelayerDetectionResult>, "LanguagelayerDetectionResult", R"(["en", 1])", "ok"},

      {outcome<GeminiResponse>, "GeminiResponse", R"({"candidates": [{"content": {"parts": [{"text": "x"}], "role": "model"}}]})", "ok"},
      {outcome<GeminiResponse>, "GeminiResponse", R"({"usageMetadata": {}})", "missing field `candidates`"},
      {outcome<GeminiResponse>, "GeminiResponse", R"({"candidates": [], "candidates": []})", "duplicate field `candidates`"},
      {outcome<GeminiResponse>, "GeminiResponse", R"([[[[[["deep"]]]]]])", "ok"},
      {outcome<GeminiCandidate>, "GeminiCandidate", R"({})", "missing field `content`"},
      {outcome<GeminiCandidate>, "GeminiCandidate", R"({"content": null})", "invalid type: null, expected struct GeminiContentResponse"},
      {outcome<GeminiContentResponse>, "GeminiContentResponse", R"({"parts": "text"})", "invalid type: string \"text\", expected a sequence"},
      {outcome<GeminiContentResponse>, "GeminiContentResponse", R"({"parts": [{}]})", "missing field `text`"},
      {outcome<GeminiPartResponse>, "GeminiPartResponse", "[]", "invalid length 0, expected struct GeminiPartResponse with 1 element"},
      {outcome<GeminiPartResponse>, "GeminiPartResponse", R"({"text": "a", "text": "b"})", "duplicate field `text`"},
      {outcome<GeminiRelevanceResponse>, "GeminiRelevanceResponse", R"({"is_relevant": true})", "ok"},
      {outcome<GeminiRelevanceResponse>, "GeminiRelevanceResponse", R"({"reason": "x"})", "missing field `is_relevant`"},
      {outcome<GeminiRelevanceResponse>, "GeminiRelevanceResponse", R"({"is_relevant": "yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {outcome<GeminiRelevanceResponse>, "GeminiRelevanceResponse", "[false]",
       "invalid length 1, expected struct GeminiRelevanceResponse with 2 elements"},

      {outcome<OpenAIHobbyValidationResponse>, "OpenAIHobbyValidationResponse", R"({"id": 1})", "missing field `choices`"},
      {outcome<OpenAIHobbyValidationResponse>, "OpenAIHobbyValidationResponse", R"({"choices": 1})",
       "invalid type: integer `1`, expected a sequence"},
      {outcome<OpenAIHobbyValidationResponse>, "OpenAIHobbyValidationResponse", R"({"choices": [{"message": {"content": null}}]})",
       "invalid type: null, expected a string"},
      {outcome<OpenAIChatCompletionsResponse>, "OpenAIChatCompletionsResponse", R"({"choices": [{"message": {"role": "assistant"}}]})",
       "missing field `content`"},
      {outcome<OpenAIChatCompletionsResponse>, "OpenAIChatCompletionsResponse", R"({"choices": [], "choices": []})",
       "duplicate field `choices`"},
      {outcome<OpenAIChatCompletionsResponse>, "OpenAIChatCompletionsResponse", R"([[[["{}"]]]])", "ok"},
      {outcome<OpenAIChoice>, "OpenAIChoice", "[]", "invalid length 0, expected struct OpenAIChoice with 1 element"},
      {outcome<OpenAIChoice>, "OpenAIChoice", R"({"message": "hi"})", "invalid type: string \"hi\", expected struct OpenAIMessageResponse"},

      {outcome<ValidationResponse>, "ValidationResponse", R"({"is_valid": true, "is_duplicate": false, "confidence": 1, "reason": null})",
       "invalid type: null, expected a string"},
      {outcome<ValidationResponse>, "ValidationResponse", R"({"is_valid": true, "is_duplicate": false})", "missing field `confidence`"},
      {outcome<ValidationResponse>, "ValidationResponse", R"({"is_valid": true, "is_duplicate": false, "confidence": "high"})",
       "invalid type: string \"high\", expected f32"},
      {outcome<ValidationResponse>, "ValidationResponse", R"({"is_valid": true, "is_valid": true})", "duplicate field `is_valid`"},
      {outcome<ValidationResponse>, "ValidationResponse", R"([true, false, null, 0.5])", "ok"},
      {outcome<ValidationResponse>, "ValidationResponse", R"([true, false, null])",
       "invalid length 3, expected struct ValidationResponse with 5 elements"},
      {outcome<BorderlineValidationResponse>, "BorderlineValidationResponse", R"({"is_duplicate": false, "confidence": 0.2})",
       "missing field `reason`"},
      {outcome<BorderlineValidationResponse>, "BorderlineValidationResponse",
       R"({"is_duplicate": false, "reason": "a", "reason": "b", "confidence": 0.2})", "duplicate field `reason`"},
      {outcome<BorderlineValidationResponse>, "BorderlineValidationResponse", R"([false, "r"])",
       "invalid length 2, expected struct BorderlineValidationResponse with 3 elements"},
      {outcome<BorderlineValidationResponse>, "BorderlineValidationResponse", R"({"is_duplicate": 0, "reason": "r", "confidence": 1})",
       "invalid type: integer `0`, expected a boolean"},

      {outcome<BatchEmbeddingResponse>, "BatchEmbeddingResponse", R"({"object": "list"})", "missing field `data`"},
      {outcome<BatchEmbeddingResponse>, "BatchEmbeddingResponse", R"({"data": [{"embedding": [0.5, -1], "index": 0}]})", "ok"},
      {outcome<EmbeddingData>, "EmbeddingData", R"({"embedding": [], "index": -1})", "invalid value: integer `-1`, expected u64"},
      {outcome<EmbeddingData>, "EmbeddingData", R"({"embedding": [], "index": 1.5})", "invalid type: floating point `1.5`, expected u64"},
      {outcome<EmbeddingData>, "EmbeddingData", R"({"embedding": [1, "x"], "index": 0})", "invalid type: string \"x\", expected f32"},
      {outcome<EmbeddingData>, "EmbeddingData", R"({"embedding": [], "embedding": [], "index": 0})", "duplicate field `embedding`"},
      {outcome<EmbeddingData>, "EmbeddingData", R"([[0.5]])", "invalid length 1, expected struct EmbeddingData with 2 elements"},

      {outcome<TranslationResponse>, "TranslationResponse", R"({"translation_text": "Hallo", "model": "m"})", "ok"},
      {outcome<TranslationResponse>, "TranslationResponse", "{}", "missing field `translation_text`"},
      {outcome<TranslationResponse>, "TranslationResponse", R"({"translation_text": ["x"]})",
       "invalid type: sequence, expected a string"},
      {outcome<TranslationResponse>, "TranslationResponse", R"(["x", "y"])", "trailing characters at line 1 column 7"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the record name
  // and input are printed because all rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.record << " " << c.text;
}

// Checks what lands in the members after a successful read. Each ASSERT_TRUE comes before the
// first access, because a failed read holds an error and no value to look into.
TEST(Records, ReadValues) {
  auto moderation = jr::read<OmniModerationResponse>(
      R"({"results": [{"flagged": true, "categories": {"hate": true, "violence": false, "hate": false}}]})");
  ASSERT_TRUE(moderation);
  EXPECT_TRUE(moderation->results[0].flagged);
  // Category names are map keys, not record members, so repeating one is no duplicate-field error.
  // Here "hate" is first true, then overwritten with false.
  EXPECT_EQ(moderation->results[0].categories.at("hate"), false);  // the last of a repeated name

  auto lakera = jr::read<LakeraDetectionResponse>(R"({"results": [{"detector_type": "prompt_attack", "result": "l2_very_likely"}]})");
  ASSERT_TRUE(lakera);
  EXPECT_EQ(lakera->results[0].result, LakeraConfidenceLevel::L2VeryLikely);
    // The levels can be compared with <, and their order follows the enumerators' declaration: the
    // most confident level sorts below NoLevel. Reordering the enumerators could break this.
    EXPECT_LT(LakeraConfidenceLevel::L1Confident, LakeraConfidenceLevel::NoLevel);

  // Covers two ways of having no value: "reason" is missing and keeps its default empty string,
  // while "duplicate_name" is an explicit null and becomes an empty optional.
  auto validation = jr::read<ValidationResponse>(R"({"is_valid": true, "is_duplicate": false, "duplicate_name": null, "confidence": 0.8})");
  ASSERT_TRUE(validation);
  EXPECT_EQ(validation->reason, "");
  EXPECT_EQ(validation->duplicate_name, std::nullopt);
  // The f suffix matters. 0.8 has no exact binary form, so the float nearest to it differs from
  // the double, and comparing with plain 0.8 would fail.
  EXPECT_EQ(validation->confidence, 0.8f);

  // The index is the largest value of a 64-bit unsigned integer. A reader that went through double
  // would round it to 2^64, which no longer fits. The embedding also mixes in the integer 3, which
  // must be accepted as a float.
  auto embedding = jr::read<BatchEmbeddingResponse>(R"({"data": [{"embedding": [0.25, 3], "index": 18446744073709551615}]})");
  ASSERT_TRUE(embedding);
  EXPECT_EQ(embedding->data[0].embedding, (std::vector<float>{0.25f, 3.0f}));
  EXPECT_EQ(embedding->data[0].index, 18446744073709551615u);

  // Reads in two stages. The answer's text member is itself a JSON document inside a string, so
  // the first read removes the escaping and yields {"is_relevant": false}, which the second read
  // then parses as the verdict.
  auto gemini = jr::read<GeminiResponse>(R"({"candidates": [{"content": {"parts": [{"text": "{\"is_relevant\": false}"}]}}]})");
  ASSERT_TRUE(gemini);
  auto verdict = jr::read<GeminiRelevanceResponse>(gemini->candidates[0].content.parts[0].text);
  ASSERT_TRUE(verdict);
  EXPECT_FALSE(verdict->is_relevant);
  // The verdict text has no "reason" at all, which an optional member accepts.
  EXPECT_EQ(verdict->reason, std::nullopt);
}

// Compares whole strings, so spacing, separators and number formatting all count as part of the
// result.
TEST(Records, LanguagelayerDebugText) {
  struct DebugCase {
    LanguagelayerResponse response;
    std::string text;
  };
  // The rows separate an absent list (None) from an empty one (Some([])). In the last row a quote,
  // a backslash and a newline each come out escaped. The numbers show the formatting: a whole 1
  // gains a decimal and prints as 1.0, while 1e-5 and 2.5e16 stay in exponent form with no plus
  // sign or padding zeros.
  const DebugCase cases[] = {
      {{}, "LanguagelayerResponse { success: None, results: None }"},
      {{false, std::vector<LanguagelayerDetectionResult>{}}, "LanguagelayerResponse { success: Some(false), results: Some([]) }"},
      {{true, std::vector<LanguagelayerDetectionResult>{{"en", 0.9}, {"d\"e\\\n", 1}, {"x", 1e-5}, {"y", 2.5e16}}},
       "LanguagelayerResponse { success: Some(true), results: Some([LanguagelayerDetectionResult { language_code: \"en\", "
       "probability: 0.9 }, LanguagelayerDetectionResult { language_code: \"d\\\"e\\\\\\n\", probability: 1.0 }, "
       "LanguagelayerDetectionResult { language_code: \"x\", probability: 1e-5 }, LanguagelayerDetectionResult { "
       "language_code: \"y\", probability: 2.5e16 }]) }"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.response), c.text);
  // A null "success" and a missing "results" both read as empty optionals, so the text matches
  // that of a default-constructed response.
  auto read = jr::read<LanguagelayerResponse>(R"({"success": null})");
  ASSERT_TRUE(read);
  EXPECT_EQ(debug_text(*read), "LanguagelayerResponse { success: None, results: None }");
}

TEST(Records, FlaggedCategoriesYieldTrueNamesOnce) {
  auto names = flagged_categories({{"b", true}, {"c", false}, {"a", true}});
  // An unordered map gives no fixed order, so the names are sorted before comparing. Without this
  // the test could pass or fail depending on the standard library's hashing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  // Having categories but none marked true gives the same empty list as having no categories.
  EXPECT_TRUE(flagged_categories({{"a", false}, {"b", false}}).empty());
  EXPECT_TRUE(flagged_categories({}).empty());
}

// Compares the compact dump as text rather than as JSON values, so the order of the keys is tested
// as well. That order holds because ordered_json keeps keys as they were inserted.
TEST(Records, SchemaNodesAndModerationParts) {
  EXPECT_EQ(to_json(PropertyType{"string"}).dump(), R"({"type":"string"})");
  // Nests two levels deep to exercise the recursion: the second child of any_of has its own items
  // and its own any_of, while the first has neither and must shrink to its type alone.
  PropertyType nested{"array", PropertyItems{"string"},
                      std::vector<PropertyType>{{"null"}, {"array", PropertyItems{"number"}, std::vector<PropertyType>{{"x"}}}}};
  EXPECT_EQ(to_json(nested).dump(),
            R"({"type":"array","items":{"type":"string"},"anyOf":[{"type":"null"},)"
            R"({"type":"array","items":{"type":"number"},"anyOf":[{"type":"x"}]}]})");
  // An engaged but empty list keeps its key, unlike the absent items beside it.
  EXPECT_EQ(to_json(PropertyType{"object", std::nullopt, std::vector<PropertyType>{}}).dump(), R"({"type":"object","anyOf":[]})");
  // The part holds a real newline, whereas the raw string expects a backslash followed by n, which
  // is how dump escapes it.
  EXPECT_EQ(to_json(ModerationTextPart{"Title: a\n"}).dump(), R"({"type":"text","text":"Title: a\n"})");
  // The URL sits one object deeper than the text of a text part, and its slashes are written
  // unescaped.
  EXPECT_EQ(to_json(ModerationImagePart{"data:image/png;base64,AA=="}).dump(),
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AA=="}})");
}

}  // namespace
}  // namespace zv::pipeline
