#pragma once
// Whether a post's title and description fit its hobby, asked of Google Gemini's
// generateContent with a response schema, and the task that rejects a clearly unrelated post.
//
//   GeminiRelevanceService gemini(config.offer_hobby_relevance_config, http_client);
//   auto answer = co_await gemini.check(hobby_name, title, description);
//   // answer->is_relevant, answer->reason; or AppError ExternalApiError "gemini_relevance"
//
// - POST "{base_url without trailing /}/models/{model}:generateContent?key={api_key}"; the key
//   travels only in the query, so no error text or log line carries the URL.
// - Limited to `timeout_secs` (30 s when absent).
// - The task names an existing hobby by its name in the detected language, else in English,
//   else by any name it has; only a hobby without any name fails the run.

#include "lib/http_client/http_client.hpp"
#include "lib/task_graph/task_graph.hpp"
#include "src/core/config/app_config.hpp"
#include "src/core/error/app_error.hpp"
#include "src/db/pool.hpp"
#include "src/pipeline/records/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace zv::pipeline {

inline constexpr std::string_view kOfferHobbyRelevanceTaskId = "offer_hobby_relevance";
inline constexpr std::chrono::seconds kDefaultServiceTimeout{30};

std::string gemini_relevance_url(const config::OfferHobbyRelevanceConfig& config);
// The instruction, a blank line, then "Hobby: ..\nOffer Title: ..\nOffer Description: ..".
std::string relevance_prompt(std::string_view hobby, std::string_view title, std::string_view description);
// GeminiRequest: contents with the prompt, generationConfig with the response schema.
std::string gemini_request_body(std::string_view prompt);

class GeminiRelevanceService {
 public:
  GeminiRelevanceService(config::OfferHobbyRelevanceConfig config, std::shared_ptr<const http_client::Client> client)
      : config_(std::move(config)), client_(std::move(client)) {}
  boost::asio::awaitable<std::expected<GeminiRelevanceResponse, AppError>> check(std::string hobby, std::string title,
                                                                                std::string description) const;

 private:
  config::OfferHobbyRelevanceConfig config_;
  std::shared_ptr<const http_client::Client> client_;
};

class OfferHobbyRelevanceTask final : public task_graph::Task {
 public:
  OfferHobbyRelevanceTask(std::shared_ptr<const GeminiRelevanceService> gemini, db::PoolPtr pool)
      : gemini_(std::move(gemini)), pool_(std::move(pool)) {}
  std::string id() const override { return std::string(kOfferHobbyRelevanceTaskId); }
  task_graph::TaskRun run(task_graph::ContextPtr context) const override;

 private:
  std::shared_ptr<const GeminiRelevanceService> gemini_;
  db::PoolPtr pool_;
};

}  // namespace zv::pipeline
