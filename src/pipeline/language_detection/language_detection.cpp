/*
 * Turns a post's title and offer into a language code, by one GET to Languagelayer or, in mock
 * mode, from the post's own hobby language. LanguageDetector::detect checks the mode first. On the
 * real path languagelayer_detect_url builds the address, the client sends it inside a telemetry
 * span, and language_from_answer reduces status and body to a code or an AppError. The detector
 * holds just its configuration and a shared client, and detect changes neither.
 */
#include "src/pipeline/language_detection/language_detection.hpp"

#include "lib/json_reader/json_reader.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "lib/utf8/utf8.hpp"
#include "src/core/telemetry/telemetry.hpp"
#include "src/pipeline/records/records.hpp"
#include "src/pipeline/screening/service_text.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>

namespace zv::pipeline {
namespace {

constexpr std::string_view kTarget = "server::add_offer::tasks::language_detection";

// Takes unsigned char because std::isalnum is undefined for negative values, which the bytes of
// non-ASCII UTF-8 text would be where char is signed.
bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

}  // namespace

bool languagelayer_mock_mode() {
  const char* raw = std::getenv(kLanguagelayerMockModeVariable.data());
  std::string_view value = raw ? raw : "";
  // Only a four-byte value can spell "true", so "1", "yes", an empty and an unset variable all
  // leave the mode off.
  if (!utf8::valid(value) || value.size() != 4) return false;
  return text::ascii_lower(value) == "true";
}

std::string languagelayer_detect_url(const config::LanguagelayerConfig& config, std::string_view title,
                                     std::string_view offer) {
  // An empty title still leaves the separator: "" and "Just text" give ". Just text".
  const std::string text = fmt::format("{}. {}", title, offer);
  return fmt::format("{}/detect?access_key={}&query={}", config.base_url, config.access_key,
                     text::percent_encode(text, unreserved));
}

std::expected<std::string, AppError> language_from_answer(long status, std::string_view body) {
  if (status < 200 || status > 299) {
    return std::unexpected(AppError::languagelayer_api(
        fmt::format("API returned non-success status: {}. Body: {}", http_status_text(status), utf8::repaired(body))));
  }
  auto answer = json_reader::read<LanguagelayerResponse>(body);
  if (!answer) {
    return std::unexpected(
        AppError::languagelayer_api(fmt::format("Failed to deserialize response: {}", answer.error().display())));
  }
  if (!answer->success) return std::unexpected(AppError::languagelayer_api("Missing 'success' field or ambiguous response"));
  if (!*answer->success) {
    return std::unexpected(AppError::languagelayer_api(fmt::format("API reported an error: {}", debug_text(*answer))));
  }
  if (!answer->results || answer->results->empty()) {
    return std::unexpected(AppError::languagelayer_no_language("Languagelayer API returned no detected language"));
  }
  // front() needs the non-empty check above. The strict comparison below keeps the earlier of
  // equals, so fr at 5 followed by es at 5 gives fr.
  const LanguagelayerDetectionResult* best = &answer->results->front();
  for (const auto& result : *answer->results) {
    if (result.probability > best->probability) best = &result;
  }
  return best->language_code;
}

LanguageDetector::LanguageDetector(config::LanguagelayerConfig config, std::shared_ptr<const http_client::Client> client)
    : config_(std::move(config)), client_(std::move(client)) {}

boost::asio::awaitable<std::expected<std::string, AppError>> LanguageDetector::detect(
    log::SpanPtr parent, const LanguageDetectionPost& post) const {
  if (languagelayer_mock_mode()) {
    log::info(kTarget, "Using mock language detection");
    std::string language = post.own_hobby_language.value_or("en");
    log::info(kTarget, "Mock language detection: inferred language '{}' for job_id {}", language, post.job_id);
    if (language == "en" || language == "uk") co_return language;
    co_return std::unexpected(AppError::languagelayer_no_language(fmt::format("Unsupported language detected: {}", language)));
  }
  // The address carries the access key, so it is never logged.
  log::debug(kTarget, "Calling languagelayer API");
  // The lambda captures by reference, which holds because it is awaited before detect's frame
  // ends. post is itself a reference, so the caller must keep it alive until the awaitable
  // completes.
  auto call = [&]() -> boost::asio::awaitable<std::expected<std::string, AppError>> {
    http_client::Request request{"GET", languagelayer_detect_url(config_, post.title, post.offer), {}, {}};
    // A copy of the client's limits with just the total time replaced, so other users of the
    // shared client keep theirs.
    http_client::Limits limits = client_->limits();
    limits.total_timeout = kLanguagelayerTimeout;
    auto response = co_await client_->send(std::move(request), limits);
    if (!response) {
      co_return std::unexpected(
          AppError::languagelayer_api(fmt::format("API request failed: {}", response.error().display())));
    }
    co_return language_from_answer(response->status, response->body);
  };
  co_return co_await telemetry::instrument_external_call("languagelayer", std::move(parent), call);
}

}  // namespace zv::pipeline
