#pragma once
// The outside services that resolve a proposed hobby and translate a new one: hobby validation
// and the borderline-duplicate check (OpenAI-compatible chat completions with a strict JSON
// schema), embeddings, and NLP Cloud translation.
//
//   HobbyValidationService validation(config.hobby_validation_config, http_client);
//   auto verdict = co_await validation.validate(parent, name, "en", similar, title, description);
//   auto vectors = co_await embeddings.embed_batch(parent, {"Chess", "Go"});   // by `index`
//   auto text = co_await translation.translate_text(parent, "Chess", "eng_Latn", "spa_Latn");
//
// - Every call has the whole-request limit `timeout_secs` of its section (30 s when absent) and
//   runs in an "external.call" span with its provider name ("hobby_validation",
//   "borderline_duplicate", "embedding", "translation"), a child of `parent` (none when null).
// - Keys travel only in the Authorization header; no error text, log line or span field holds
//   the key or the address.
// - Prompts carry the author's texts as given.

#include "lib/http_client/http_client.hpp"
#include "lib/log/log.hpp"
#include "src/core/config/app_config.hpp"
#include "src/core/error/app_error.hpp"
#include "src/pipeline/flow_context.hpp"
#include "src/pipeline/records/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zv::pipeline {

using HttpClientPtr = std::shared_ptr<const http_client::Client>;

// The request's limits: the client's, with the whole-request limit of the section.
http_client::Limits call_limits(const http_client::Client& client, std::optional<std::uint64_t> timeout_secs);
// "{base without trailing /}{path}".
std::string service_url(std::string_view base_url, std::string_view path);

// The instruction text (with the language) and the user text of the validation request.
std::string hobby_validation_instruction(std::string_view language);
std::string hobby_validation_user_text(std::string_view name, const std::vector<std::string>& similar,
                                       const std::optional<std::string>& title,
                                       const std::optional<std::string>& description);
std::string hobby_validation_request_body(std::string_view model, std::string_view instruction,
                                          std::string_view user_text);
// Duplicate when is_duplicate and a name are given, else ValidNew or Invalid by is_valid.
HobbyValidationResult map_validation_response(const ValidationResponse& answer);

class HobbyValidationService {
 public:
  HobbyValidationService(config::HobbyValidationConfig config, HttpClientPtr client)
      : config_(std::move(config)), client_(std::move(client)) {}
  // An error status is the Error verdict; transport and reading failures are AppErrors.
  boost::asio::awaitable<std::expected<HobbyValidationResult, AppError>> validate(
      log::SpanPtr parent, std::string name, std::string language, std::vector<std::string> similar, std::optional<std::string> title,
      std::optional<std::string> description) const;

 private:
  config::HobbyValidationConfig config_;
  HttpClientPtr client_;
};

std::string borderline_instruction();
std::string borderline_user_text(std::string_view new_name, std::string_view existing_name, std::string_view title,
                                 std::string_view description, std::string_view language);
std::string borderline_request_body(const config::BorderlineDuplicateConfig& config, std::string_view user_text);

class BorderlineDuplicateValidationService {
 public:
  BorderlineDuplicateValidationService(config::BorderlineDuplicateConfig config, HttpClientPtr client)
      : config_(std::move(config)), client_(std::move(client)) {}
  boost::asio::awaitable<std::expected<BorderlineValidationResponse, AppError>> validate_borderline_duplicate(
      log::SpanPtr parent, std::string new_name, std::string existing_name, std::string title, std::string description,
      std::string language) const;

 private:
  config::BorderlineDuplicateConfig config_;
  HttpClientPtr client_;
};

class EmbeddingService {
 public:
  EmbeddingService(config::TogetherAIConfig config, HttpClientPtr client)
      : config_(std::move(config)), client_(std::move(client)) {}
  // One vector per answer entry, ordered by `index` (stable); an empty list sends nothing.
  boost::asio::awaitable<std::expected<std::vector<std::vector<float>>, AppError>> embed_batch(
      log::SpanPtr parent, std::vector<std::string> texts) const;
  // The first vector of "Instruct: {instruction}\nQuery: {query}".
  boost::asio::awaitable<std::expected<std::vector<float>, AppError>> embed_query(log::SpanPtr parent,
                                                                                 std::string instruction,
                                                                                 std::string query) const;

 private:
  config::TogetherAIConfig config_;
  HttpClientPtr client_;
};

class TranslationService {
 public:
  TranslationService(config::NlpCloudConfig config, HttpClientPtr client)
      : config_(std::move(config)), client_(std::move(client)) {}
  // ExternalApiError "NLP Cloud" on any failure.
  boost::asio::awaitable<std::expected<std::string, AppError>> translate_text(log::SpanPtr parent, std::string text,
                                                                             std::string source,
                                                                             std::string target) const;

 private:
  config::NlpCloudConfig config_;
  HttpClientPtr client_;
};

}  // namespace zv::pipeline
