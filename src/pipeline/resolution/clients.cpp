/*
 * Builds the requests to four outside services, sends them, and turns each answer into a typed
 * result or an AppError. URLs, prompts, chat request bodies and the verdict mapping are plain
 * functions, so they can be checked without a connection. Each service method puts its exchange
 * into a local coroutine named `call` and hands it to telemetry::instrument_external_call, which
 * ties it to the parent span. Chat answers are read in two passes: first the completion envelope,
 * then the JSON text inside the first choice's message. The services report failure differently:
 * as a verdict, as a bare error with the detail logged, or as an error that carries the detail.
 */
#include "src/pipeline/resolution/clients.hpp"

#include "lib/json_reader/json_reader.hpp"
#include "lib/log/log.hpp"
#include "lib/utf8/utf8.hpp"
#include "src/core/telemetry/telemetry.hpp"
#include "src/pipeline/screening/service_text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace zv::pipeline {
namespace {

using J = nlohmann::ordered_json;

// Only the embedding and borderline clients write log lines here. Validation and translation put
// the failure text into what they return instead.
constexpr std::string_view kEmbeddingTarget = "server::add_offer::services::embedding";
constexpr std::string_view kBorderlineTarget = "server::add_offer::services::borderline_duplicate_validation";
constexpr std::uint64_t kDefaultTimeoutSecs = 30;

std::string dump(const J& body) { return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// A 32-bit float written in its own shortest form (0.1, not 0.10000000149011612).
J f32_json(float value) {
  // JSON has no infinity or NaN. Their printed forms "inf" and "nan" would make the parse below
  // throw.
  if (!std::isfinite(value)) return nullptr;
  // nlohmann keeps floating-point numbers as double, so the short text is parsed rather than the
  // float widened: 0.1f prints as "0.1", which reads as the double 0.1 and is dumped as 0.1 again.
  return J::parse(fmt::format("{}", value));
}

// The instruction goes first as the system message and the offer's own text second as the user
// message. J::array fixes the outer list as an array, while each inner list of string-keyed pairs
// becomes an object.
J chat_messages(std::string_view instruction, std::string_view user_text) {
  return J::array({J{{"role", "system"}, {"content", instruction}}, J{{"role", "user"}, {"content", user_text}}});
}

// The authorization value comes in complete, scheme included, because the scheme differs: "Bearer
// " for the chat and embedding calls, "Token " for translation.
http_client::Request json_post(std::string url, std::string authorization, std::string body) {
  return {"POST", std::move(url), {{"Authorization", std::move(authorization)}, {"Content-Type", "application/json"}},
          std::move(body)};
}

// Everything outside 200..299 is a failure to the callers, so a 3xx answer that arrives here is
// treated like a 4xx or 5xx.
bool success(long status) { return status >= 200 && status <= 299; }

// A model's confidence is a share. A number beyond a float (1e39 is infinity) or outside 0..1
// is taken at the nearest end, so the flow context always stores a number it can read back.
float clamped_confidence(float confidence) {
  // NaN has to be caught first: it compares false with both ends, so std::clamp would hand it back
  // unchanged. Infinities need no such care and land on 0 or 1.
  if (std::isnan(confidence)) return 0;
  return std::clamp(confidence, 0.0f, 1.0f);
}

}  // namespace

// Works on a copy of the client's limits, so the shared client keeps its own and only the total
// time differs per call. The default replaces an absent value only; a configured 0 is passed on as
// 0.
http_client::Limits call_limits(const http_client::Client& client, std::optional<std::uint64_t> timeout_secs) {
  http_client::Limits limits = client.limits();
  limits.total_timeout = http_client::seconds_limit(timeout_secs.value_or(kDefaultTimeoutSecs));
  return limits;
}

std::string service_url(std::string_view base_url, std::string_view path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return fmt::format("{}{}", base_url, path);
}

// This text is a format string whose one placeholder is the language on the last line. A literal
// brace added to the prompt must be doubled, or fmt will take it as a placeholder.
std::string hobby_validation_instruction(std::string_view language) {
  return fmt::format(
      "You are a hobby validation assistant. Your task:\n"
      "1. Determine if input is a valid recreational hobby/pastime (NOT spam, commercial services, or professional "
      "activities)\n"
      "2. Compare with provided similar hobbies to find duplicates\n"
      "3. Provide confidence score\n"
      "\n"
      "A hobby is a recreational activity done for enjoyment in one's leisure time.\n"
      "\n"
      "What is NOT a valid hobby (should be marked as invalid):\n"
      "- Commercial or business services (delivery, retail, wholesale)\n"
      "- Professional services (legal, financial, medical, etc.)\n"
      "- Administrative tasks or obligations\n"
      "- Spam or promotional content\n"
      "\n"
      "Use the offer title and description to understand the true intent:\n"
      "- If the offer is about providing a service to others \u2192 INVALID\n"
      "- If the offer is about doing an activity for personal enjoyment \u2192 VALID\n"
      "\n"
      "Duplicate detection rules:\n"
      "- Compare with similar hobbies from DB (trigram-matched)\n"
      "- ONLY mark as duplicate when the names are essentially synonyms or trivial reformulations (e.g., 'Jogging' vs "
      "'Running', 'Cycling' vs 'Biking')\n"
      "- If the new hobby name adds a qualifier, prefix, or specifier to an existing hobby name, it is NOT a "
      "duplicate \u2014 it is a distinct sub-discipline\n"
      "- Related but different hobbies = NOT duplicates\n"
      "- A more specific variant of a general hobby is NEVER a duplicate. A specific discipline, sub-type, or variant "
      "that narrows the scope of a general category must be treated as a distinct hobby\n"
      "- When in doubt, you MUST return is_duplicate=false \u2014 it is always better to have two similar hobbies "
      "than to incorrectly merge distinct activities\n"
      "\n"
      "Language: {}",
      language);
}

std::string hobby_validation_user_text(std::string_view name, const std::vector<std::string>& similar,
                                       const std::optional<std::string>& title,
                                       const std::optional<std::string>& description) {
  // An empty list gets a visible marker, so the model is told that nothing similar was found
  // instead of seeing a blank section.
  const std::string names = similar.empty() ? std::string("(none found)") : fmt::format("{}", fmt::join(similar, ", "));
  std::string offer;
  // The case with both parts must be tested first, since either single test would also match it.
  // Presence decides, not content: title "T" with an empty description still takes the two-line
  // form and ends in "Description: ".
  if (title && description) offer = fmt::format("\n\nOffer context:\nTitle: {}\nDescription: {}", *title, *description);
  else if (description) offer = fmt::format("\n\nOffer description: {}", *description);
  else if (title) offer = fmt::format("\n\nOffer title: {}", *title);
  // `offer` starts with its own blank line, so with neither title nor description the list of
  // names is followed directly by the closing request, without a double gap.
  return fmt::format("New hobby: {}\n\nSimilar hobbies from DB (trigram matched):\n{}{}\n\nPlease validate and compare.",
                     name, names, offer);
}

std::string hobby_validation_request_body(std::string_view model, std::string_view instruction,
                                          std::string_view user_text) {
  // Only duplicate_name passes `any_of`. The others come out as plain {"type":"boolean"} and the
  // like, with no anyOf key.
  auto prop = [](std::string type, std::optional<std::vector<PropertyType>> any_of = std::nullopt) {
    return to_json(PropertyType{std::move(type), std::nullopt, std::move(any_of)});
  };
  J properties{{"is_valid", prop("boolean")},
               {"is_duplicate", prop("boolean")},
               {"duplicate_name", prop("string", std::vector<PropertyType>{{"string", {}, {}}, {"null", {}, {}}})},
               {"confidence", prop("number")},
               {"reason", prop("string")}};
  // OpenAI's strict schemas want each property listed in `required` and additionalProperties set
  // to false. A new property therefore goes into both lists here, and into the struct that reads
  // the answer.
  J schema{{"type", "object"},
           {"properties", std::move(properties)},
           {"required", J::array({"is_valid", "is_duplicate", "duplicate_name", "confidence", "reason"})},
           {"additionalProperties", false}};
  // ordered_json writes the keys in the order given here, so the body text is the same for the
  // same input. The tests compare parts of it as text, with temperature as its last key.
  J body{{"model", model},
         {"messages", chat_messages(instruction, user_text)},
         {"response_format",
          {{"type", "json_schema"},
           {"json_schema", {{"name", "hobby_validation_response"}, {"strict", true}, {"schema", std::move(schema)}}}}},
         {"temperature", f32_json(0.1f)}};
  return dump(body);
}

HobbyValidationResult map_validation_response(const ValidationResponse& answer) {
  using R = HobbyValidationResult;
  // Clamped before the branches, so all three verdicts carry a number within 0..1.
  const float confidence = clamped_confidence(answer.confidence);
  // Duplicate is tested before is_valid and wins over it: is_valid=false, is_duplicate=true and
  // the name "Chess" give Duplicate. With a null name the duplicate flag is ignored, and the same
  // answer becomes Invalid.
  if (answer.is_duplicate && answer.duplicate_name) return {R::Duplicate{*answer.duplicate_name, confidence}};
  if (answer.is_valid) return {R::ValidNew{confidence}};
  return {R::Invalid{answer.reason, confidence}};
}

// The arguments are taken by value so that they live in this coroutine's frame while the request
// is suspended; `call` refers to them there. The service is reached through `this`, so it must
// outlive the awaitable.
boost::asio::awaitable<std::expected<HobbyValidationResult, AppError>> HobbyValidationService::validate(
    log::SpanPtr parent, std::string name, std::string language, std::vector<std::string> similar, std::optional<std::string> title,
    std::optional<std::string> description) const {
  using Out = std::expected<HobbyValidationResult, AppError>;
  // A lambda coroutine reaches its captures through the closure object, so `call` has to be a
  // named local that lives until the final co_await is done. A temporary closure could be gone at
  // the first resume.
  auto call = [&]() -> boost::asio::awaitable<Out> {
    auto request = json_post(service_url(config_.base_url, "/v1/chat/completions"), "Bearer " + config_.api_key,
                             hobby_validation_request_body(config_.model, hobby_validation_instruction(language),
                                                           hobby_validation_user_text(name, similar, title, description)));
    auto response = co_await client_->send(std::move(request), call_limits(*client_, config_.timeout_secs));
    if (!response) co_return std::unexpected(AppError::unexpected_error(std::make_shared<http_client::HttpClientError>(response.error())));
    // An error status is returned as a value, not as std::unexpected, so to the caller and to the
    // span's outcome the call itself succeeded and produced an Error verdict.
    if (!success(response->status)) {
      co_return HobbyValidationResult{HobbyValidationResult::Error{fmt::format(
          "OpenAI API error: status={} body={}", http_status_text(response->status), utf8::repaired(response->body))}};
    }
    // The body is only the envelope. The verdict is a string within it that holds JSON of its own,
    // hence the second read below.
    auto answer = json_reader::read<OpenAIHobbyValidationResponse>(response->body);
    if (!answer) co_return std::unexpected(AppError::unexpected_error(std::make_shared<json_reader::Error>(answer.error())));
    // front() on an empty vector is undefined, so this check has to stay ahead of the second read.
    if (answer->choices.empty()) co_return std::unexpected(AppError::unexpected("OpenAI hobby validation response has no choices"));
    auto verdict = json_reader::read<ValidationResponse>(answer->choices.front().message.content);
    if (!verdict) co_return std::unexpected(AppError::unexpected_error(std::make_shared<json_reader::Error>(verdict.error())));
    co_return map_validation_response(*verdict);
  };
  co_return co_await telemetry::instrument_external_call("hobby_validation", std::move(parent), call);
}

// Takes no language, unlike the validation instruction: here the language is sent in the user
// text. It is not a format string either, so braces need no doubling.
std::string borderline_instruction() {
  return "You are an expert at determining if two hobby names refer to the same activity.\n"
         "\n"
         "IMPORTANT RULES:\n"
         "- Only mark as duplicate when the names are essentially synonyms or trivial reformulations (e.g., 'Jogging' "
         "vs 'Running', 'Cycling' vs 'Biking')\n"
         "- A more specific variant of a general hobby is NEVER a duplicate. A specific discipline, sub-type, or "
         "variant that narrows the scope of a general category must be treated as a distinct hobby\n"
         "- When in doubt, prefer NOT duplicate \u2014 it is better to have two similar hobbies than to merge distinct "
         "activities";
}

// All five arguments have one type, so a swapped pair compiles without a warning; keep them in the
// order of the placeholders. Title and description are not optional here, and an empty title
// prints as Title: "".
std::string borderline_user_text(std::string_view new_name, std::string_view existing_name, std::string_view title,
                                 std::string_view description, std::string_view language) {
  return fmt::format(
      "Evaluate if these are the same hobby considering the context. Respond strictly in JSON.\n"
      "\n"
      "New hobby name: \"{}\"\n"
      "Existing hobby name: \"{}\"\n"
      "\n"
      "Context from the user's offer:\n"
      "Title: \"{}\"\n"
      "Description: \"{}\"\n"
      "\n"
      "Language: {}",
      new_name, existing_name, title, description, language);
}

std::string borderline_request_body(const config::BorderlineDuplicateConfig& config, std::string_view user_text) {
  // The double braces matter: {{"type", "boolean"}} is a list with one pair and becomes an object,
  // while {"type", "boolean"} alone would become an array of two strings.
  J properties{{"is_duplicate", {{"type", "boolean"}}}, {"reason", {{"type", "string"}}}, {"confidence", {{"type", "number"}}}};
  J schema{{"type", "object"},
           {"properties", std::move(properties)},
           {"required", J::array({"is_duplicate", "reason", "confidence"})},
           {"additionalProperties", false}};
  J body{{"model", config.model},
         {"messages", chat_messages(borderline_instruction(), user_text)},
         {"response_format",
          {{"type", "json_schema"},
           {"json_schema", {{"name", "borderline_duplicate_validation"}, {"strict", true}, {"schema", std::move(schema)}}}}}};
  // The key is left out when nothing is configured, rather than sent as null. When present it is
  // appended last, so 0.2f ends the body with "temperature":0.2.
  if (config.temperature) body["temperature"] = f32_json(*config.temperature);
  return dump(body);
}

boost::asio::awaitable<std::expected<BorderlineValidationResponse, AppError>>
BorderlineDuplicateValidationService::validate_borderline_duplicate(log::SpanPtr parent, std::string new_name,
                                                                    std::string existing_name, std::string title,
                                                                    std::string description,
                                                                    std::string language) const {
  using Out = std::expected<BorderlineValidationResponse, AppError>;
  auto call = [&]() -> boost::asio::awaitable<Out> {
    auto request = json_post(service_url(config_.base_url, "/v1/chat/completions"), "Bearer " + config_.api_key,
                             borderline_request_body(config_, borderline_user_text(new_name, existing_name, title,
                                                                                   description, language)));
    auto response = co_await client_->send(std::move(request), call_limits(*client_, config_.timeout_secs));
    if (!response) co_return std::unexpected(AppError::unexpected());
    if (!success(response->status)) {
      // The service's answer goes to the log alone. The AppError that follows carries none of it.
      log::error(kBorderlineTarget, "OpenAI API error: status={} body={}", http_status_text(response->status),
                 utf8::repaired(response->body));
      co_return std::unexpected(AppError::unexpected());
    }
    auto answer = json_reader::read<OpenAIChatCompletionsResponse>(response->body);
    if (!answer) co_return std::unexpected(AppError::unexpected());
    if (answer->choices.empty()) co_return std::unexpected(AppError::unexpected());
    auto verdict = json_reader::read<BorderlineValidationResponse>(answer->choices.front().message.content);
    if (!verdict) co_return std::unexpected(AppError::unexpected());
    // The answer struct is itself the result, with no mapping step after it, so the confidence is
    // brought into 0..1 here.
    verdict->confidence = clamped_confidence(verdict->confidence);
    co_return std::move(*verdict);
  };
  co_return co_await telemetry::instrument_external_call("borderline_duplicate", std::move(parent), call);
}

boost::asio::awaitable<std::expected<std::vector<std::vector<float>>, AppError>> EmbeddingService::embed_batch(
    log::SpanPtr parent, std::vector<std::string> texts) const {
  using Out = std::expected<std::vector<std::vector<float>>, AppError>;
  // Returns ahead of the instrumented call, so an empty list opens no span either.
  if (texts.empty()) co_return std::vector<std::vector<float>>{};
  auto call = [&]() -> boost::asio::awaitable<Out> {
    // `input` is an array even for a single text, which is what embed_query sends.
    J body{{"model", config_.model}, {"input", texts}};
    auto response = co_await client_->send(
        json_post(service_url(config_.base_url, "/embeddings"), "Bearer " + config_.api_key, dump(body)),
        call_limits(*client_, config_.timeout_secs));
    if (!response) {
      log::error(kEmbeddingTarget, "Embedding API connection error: {}", response.error().display());
      co_return std::unexpected(AppError::unexpected());
    }
    if (!success(response->status)) {
      log::error(kEmbeddingTarget, "Embedding API error: status={}, body={}", http_status_text(response->status),
                 utf8::repaired(response->body));
      co_return std::unexpected(AppError::unexpected());
    }
    auto answer = json_reader::read<BatchEmbeddingResponse>(response->body);
    if (!answer) {
      log::error(kEmbeddingTarget, "Failed to parse embedding response: {}", answer.error().display());
      co_return std::unexpected(AppError::unexpected());
    }
    // Entries may arrive in any order, so `index` restores the order of the texts: 2, 0, 1, 0
    // becomes 0, 0, 1, 2, with the two zeros as they came. Position i matches text i only if the
    // answer holds each index from 0 up exactly once.
    std::stable_sort(answer->data.begin(), answer->data.end(),
                     [](const EmbeddingData& a, const EmbeddingData& b) { return a.index < b.index; });
    std::vector<std::vector<float>> vectors;
    vectors.reserve(answer->data.size());
    // Moves the numbers out instead of copying them, so answer->data must not be read after this
    // loop.
    for (auto& entry : answer->data) vectors.push_back(std::move(entry.embedding));
    co_return vectors;
  };
  co_return co_await telemetry::instrument_external_call("embedding", std::move(parent), call);
}

boost::asio::awaitable<std::expected<std::vector<float>, AppError>> EmbeddingService::embed_query(
    log::SpanPtr parent, std::string instruction, std::string query) const {
  // The instruction is joined to the query here only; texts given to embed_batch directly are sent
  // without such a prefix.
  std::vector<std::string> texts{fmt::format("Instruct: {}\nQuery: {}", instruction, query)};
  auto vectors = co_await embed_batch(std::move(parent), std::move(texts));
  if (!vectors) co_return std::unexpected(std::move(vectors.error()));
  // An answer with an empty `data` list is a success for embed_batch, so the missing vector has to
  // be caught here, before front().
  if (vectors->empty()) co_return std::unexpected(AppError::unexpected());
  co_return std::move(vectors->front());
}

boost::asio::awaitable<std::expected<std::string, AppError>> TranslationService::translate_text(
    log::SpanPtr parent, std::string text, std::string source, std::string target) const {
  using Out = std::expected<std::string, AppError>;
  // The default argument is evaluated where `fail` is called, so each failure below records its
  // own source line rather than this one.
  auto fail = [](std::string message, std::source_location at = std::source_location::current()) {
    return std::unexpected(AppError::external_api("NLP Cloud", std::move(message), at));
  };
  auto call = [&]() -> boost::asio::awaitable<Out> {
    J body{{"text", text}, {"source", source}, {"target", target}};
    // The model is part of the path, not of the body: "nllb-200" gives "/v1/nllb-200/translation".
    auto response = co_await client_->send(
        json_post(service_url(config_.base_url, fmt::format("/v1/{}/translation", config_.model)),
                  "Token " + config_.api_key, dump(body)),
        call_limits(*client_, config_.timeout_secs));
    if (!response) co_return fail(fmt::format("Failed to send request: {}", response.error().display()));
    if (!success(response->status)) {
      co_return fail(fmt::format("API returned error status {}: {}", http_status_text(response->status),
                                 utf8::repaired(response->body)));
    }
    auto answer = json_reader::read<TranslationResponse>(response->body);
    if (!answer) co_return fail(fmt::format("Failed to parse response: {}", answer.error().display()));
    co_return std::move(answer->translation_text);
  };
  co_return co_await telemetry::instrument_external_call("translation", std::move(parent), call);
}

}  // namespace zv::pipeline
