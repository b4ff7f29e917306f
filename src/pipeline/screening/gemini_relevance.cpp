/*
 * Builds a generateContent request from a hobby name and a post, reads the model's verdict out of
 * the reply and turns it into a decision for the flow. Free functions build the URL, prompt and
 * body; check sends them and unpacks two layers of JSON. The task takes the payload and the
 * detected language from the flow context, settles the hobby's name, asks the service, then either
 * rejects the job or records the route. Both context values must be set before it runs, or it
 * fails before taking a connection.
 */
#include "src/pipeline/screening/gemini_relevance.hpp"

#include "lib/json_reader/json_reader.hpp"
#include "lib/log/log.hpp"
#include "lib/utf8/utf8.hpp"
#include "src/core/telemetry/telemetry.hpp"
#include "src/pipeline/flow_context.hpp"
#include "src/pipeline/helpers.hpp"
#include "src/pipeline/job_payload.hpp"
#include "src/pipeline/screening/post_text.hpp"
#include "src/pipeline/screening/service_text.hpp"
#include "src/queries/queries.hpp"
#include "src/repositories/hobby_repository.hpp"
#include "src/repositories/repository_support.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zv::pipeline {
namespace {

constexpr std::string_view kServiceTarget = "server::add_offer::services::gemini_relevance";
constexpr std::string_view kTaskTarget = "server::add_offer::tasks::offer_hobby_relevance";
// Names the same two fields as the schema in gemini_request_body and the record that check reads,
// so a renamed field has to change in all three.
constexpr std::string_view kInstruction =
    "You are a hobby relevance assistant. Your task is to determine if an offer (title and description) is relevant "
    "to a specific hobby.\n"
    "Return a JSON object with a boolean field 'is_relevant' and an optional string field 'reason'.\n"
    "Be permissive: only reject if the offer is clearly unrelated to the hobby.";

// The default argument is evaluated where gemini_error is called, so the error points at the
// failing step in check and not at this helper.
AppError gemini_error(std::string message, std::source_location location = std::source_location::current()) {
  return AppError::external_api("gemini_relevance", std::move(message), location);
}

}  // namespace

std::string gemini_relevance_url(const config::OfferHobbyRelevanceConfig& config) {
  // A view into the config, so trimming leaves the setting itself as it was: a base ending in
  // "v1//" gives "v1/models/...".
  std::string_view base = config.base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  return fmt::format("{}/models/{}:generateContent?key={}", base, config.model, config.api_key);
}

std::string relevance_prompt(std::string_view hobby, std::string_view title, std::string_view description) {
  return fmt::format("{}\n\nHobby: {}\nOffer Title: {}\nOffer Description: {}", kInstruction, hobby, title, description);
}

std::string gemini_request_body(std::string_view prompt) {
  using J = nlohmann::ordered_json;
  J part{{"text", prompt}};
  // J::array keeps a list of one element a list; with plain braces the JSON library may take the
  // element itself instead of an array around it.
  J content{{"role", "user"}, {"parts", J::array({std::move(part)})}};
  // Just is_relevant is required, so an answer may come without a reason; the task has a text of
  // its own for that case.
  J schema{{"type", "object"},
           {"properties", {{"is_relevant", {{"type", "boolean"}}}, {"reason", {{"type", "string"}}}}},
           {"required", J::array({"is_relevant"})}};
  J body{{"contents", J::array({std::move(content)})},
         {"generationConfig", {{"responseMimeType", "application/json"}, {"responseSchema", std::move(schema)}}}};
  // Bytes that are not valid UTF-8 are written as U+FFFD; with the default handler dump would
  // throw on them.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

boost::asio::awaitable<std::expected<GeminiRelevanceResponse, AppError>> GeminiRelevanceService::check(
    std::string hobby, std::string title, std::string description) const {
  http_client::Request request{"POST", gemini_relevance_url(config_), {{"Content-Type", "application/json"}},
                               gemini_request_body(relevance_prompt(hobby, title, description))};
  // A copy of the client's limits, so the timeout set next applies to this request and not to
  // others sent through the shared client.
  http_client::Limits limits = client_->limits();
  limits.total_timeout = config_.timeout_secs ? http_client::seconds_limit(*config_.timeout_secs) : kDefaultServiceTimeout;
  auto response = co_await client_->send(std::move(request), limits);
  if (!response) co_return std::unexpected(gemini_error(fmt::format("Request failed: {}", response.error().display())));
  // The body of a failed answer can hold any bytes, so it is repaired to UTF-8 before it goes into
  // the error text.
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(gemini_error(fmt::format("API error: status={} body={}", http_status_text(response->status),
                                                       utf8::repaired(response->body))));
  }
  // The outer layer is Gemini's envelope. The verdict sits inside it as a string that is itself
  // JSON, hence the second read below.
  auto answer = json_reader::read<GeminiResponse>(response->body);
  if (!answer) co_return std::unexpected(gemini_error(fmt::format("Failed to parse response: {}", answer.error().display())));
  // Has to precede the front() calls, which are undefined on an empty list; candidates is tested
  // first because the parts test reads its front. Further candidates and parts are ignored.
  if (answer->candidates.empty() || answer->candidates.front().content.parts.empty()) {
    co_return std::unexpected(gemini_error("Empty response from Gemini"));
  }
  auto verdict = json_reader::read<GeminiRelevanceResponse>(answer->candidates.front().content.parts.front().text);
  if (!verdict) {
    co_return std::unexpected(gemini_error(fmt::format("Failed to parse structured JSON: {}", verdict.error().display())));
  }
  // An answer without a reason leaves no line here; the task logs the outcome in both cases.
  if (verdict->reason) {
    log::debug(kServiceTarget, "Relevance check for hobby='{}', title='{}': is_relevant={}, reason='{}'", hobby, title,
               verdict->is_relevant, *verdict->reason);
  }
  co_return std::move(*verdict);
}

namespace {

using TE = HobbyTranslationRepositoryError;

// The hobby's name in the detected language, else in English, else any of its names.
boost::asio::awaitable<std::expected<std::string, AppError>> existing_hobby_name(db::QueryClient& connection,
                                                                                 const std::string& id_text,
                                                                                 const std::string& language) {
  // Text that is no UUID ends the lookup before any query runs.
  auto id = db::Uuid::parse(id_text);
  if (!id) co_return std::unexpected(AppError::unexpected());
  auto exact = co_await HobbyTranslationRepository::get_hobby_translation_with_client(connection, *id, language);
  // Two separate questions: !exact means the query failed and ends the lookup, while an empty
  // *exact means there is no name in this language and goes on to the second query.
  if (!exact) co_return std::unexpected(AppError::repository(std::move(exact.error())));
  if (*exact) co_return std::move((*exact)->name);
  auto other = repo::checked<TE>(co_await queries::get_any_hobby_translation(connection, *id).opt());
  if (!other) co_return std::unexpected(AppError::repository(std::move(other.error())));
  if (!*other) {
    log::error(kTaskTarget, "Translation not found for hobby_id={} lang={}", id_text, language);
    co_return std::unexpected(AppError::unexpected());
  }
  // A name was found, though not in the language asked for, so this is a warning and the check
  // goes on with it.
  log::warn(kTaskTarget, "Translation not found for hobby_id={} lang={}; using its name in {}", id_text, language,
            (*other)->language_code);
  co_return std::move((*other)->name);
}

}  // namespace

task_graph::TaskRun OfferHobbyRelevanceTask::run(task_graph::ContextPtr context) const {
  auto payload = context->get<FinalAddOfferMsg>(keys::kFinalAddOfferMsg);
  if (!payload) co_return std::unexpected(missing_context_key(keys::kFinalAddOfferMsg));
  auto language = context->get<std::string>(keys::kDetectedLanguage);
  if (!language) co_return std::unexpected(missing_context_key(keys::kDetectedLanguage));
  // Refers into payload, which lives in the coroutine's frame until the task ends, so it stays
  // valid across the awaits below.
  const std::string& job_id = payload->job_id;
  log::info(kTaskTarget, "Offer-hobby relevance task started for job {}", job_id);

  auto connection = co_await get_db_connection(pool_);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  // Used twice: here to choose where the hobby's name comes from, and after the check to choose
  // the route.
  const auto existing = existing_hobby_id(*payload);
  std::string hobby;
  if (existing) {
    auto name = co_await existing_hobby_name(*connection, *existing, *language);
    if (!name) co_return std::unexpected(task_error("Failed to resolve hobby name", name.error()));
    hobby = std::move(*name);
  } else {
    // Relies on existing_hobby_id finding nothing just when step 1 holds an OwnHobby; with another
    // alternative std::get would throw.
    hobby = std::get<OwnHobby>(payload->step_session.step1_data).hobby;
  }

  const std::string title = post_title(*payload);
  auto answer = co_await telemetry::instrument_external_call(
      "gemini", context->step_span(), [&] { return gemini_->check(hobby, title, post_offer(*payload)); });
  if (!answer) co_return std::unexpected(task_error("Gemini relevance check failed", answer.error()));

  if (!answer->is_relevant) {
    // Stands in when the model gave no reason, so the rejection still has a text to carry.
    std::string reason = answer->reason.value_or(fmt::format("Offer content is not relevant to hobby: {}", hobby));
    log::warn(kTaskTarget, "Job {} rejected - not relevant to hobby '{}': {}", job_id, hobby, reason);
    // Returns before the context writes below, so a rejected job gets no hobby id, relevance mark
    // or route from this task.
    co_return co_await reject_job(pool_, final_add_offer_msg_to_value(*payload), job_id, std::move(reason));
  }
  log::info(kTaskTarget, "Job {} is relevant to hobby '{}'", job_id, hobby);
  if (existing) {
    log::debug(kTaskTarget, "Existing hobby (HobbyId) - routing directly to AddOffer");
    context->set(std::string(keys::kHobbyId), *existing);
  } else {
    log::debug(kTaskTarget, "Custom hobby (OwnHobby) - routing to AddHobby for validation");
  }
  context->set(std::string(keys::kIsRelevanceChecked), true);
  // The conditional yields a const char*, so the type is spelled out to store a std::string, the
  // type used to read the other text values above.
  context->set<std::string>(std::string(keys::kHobbyRoute), existing ? "existing" : "custom");
  co_return TaskResult::continue_with(fmt::format("Content relevant to hobby: {}", hobby));
}

}  // namespace zv::pipeline
