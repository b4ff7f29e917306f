/*
 * Sends a post's title and text to Lakera as one user message and reduces the detector levels that
 * come back to a yes or no. screen makes the call and parses the answer; lakera_flagged then
 * compares the worst level of a detector with the threshold that lakera_threshold finds for it.
 * The task stores the outcome in the flow context and rejects the job on a yes. A failed call is
 * not a verdict: the task ends with an error before the flag is set, so the job is neither passed
 * nor rejected here.
 */
#include "src/pipeline/screening/lakera_detection.hpp"

#include "lib/log/log.hpp"
#include "src/core/telemetry/telemetry.hpp"
#include "src/pipeline/flow_context.hpp"
#include "src/pipeline/helpers.hpp"
#include "src/pipeline/job_payload.hpp"
#include "src/pipeline/screening/post_text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zv::pipeline {
namespace {

constexpr std::string_view kTarget = "server::add_offer::tasks::lakera_detection";
using config::LakeraConfidenceLevel;

std::string results_debug(const std::vector<LakeraResultsItem>& results) {
  std::string out = "[";
  for (const auto& item : results) {
    // Past the opening bracket means an item is already written, so the separator goes between
    // items and not before the first.
    if (out.size() > 1) out += ", ";
    out += fmt::format("LakeraResultsItem {{ detector_type: {}, result: {} }}", quote_debug(item.detector_type),
                       config::lakera_level_log_name(item.result));
  }
  return out + "]";
}

}  // namespace

// std::visit needs an overload for each alternative of Value, so a new kind of failure does not
// compile until Render handles it. Doubled braces in the format string print as single ones.
std::string LakeraError::display() const {
  struct Render {
    std::string operator()(const RequestError& e) const { return "RequestError(" + e.error.debug() + ")"; }
    std::string operator()(const ApiError& e) const {
      return fmt::format("ApiError {{ status: {}, message: {} }}", e.status, quote_debug(e.message));
    }
    std::string operator()(const ParseError& e) const { return "ParseError(" + e.error.debug() + ")"; }
  };
  return std::visit(Render{}, value_);
}

std::string lakera_request_body(std::string_view title, std::string_view offer) {
  nlohmann::ordered_json message{{"role", "user"}, {"content", fmt::format("{} {}", title, offer)}};
  // Post text may hold bytes that are not valid UTF-8; they are replaced, since dump would
  // otherwise throw.
  return nlohmann::ordered_json{{"messages", nlohmann::ordered_json::array({std::move(message)})}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<LakeraConfidenceLevel> lakera_threshold(const std::map<std::string, LakeraConfidenceLevel>& thresholds,
                                                      std::string_view detector_type) {
  // An exact key wins over any pattern, whatever their levels.
  if (auto exact = thresholds.find(std::string(detector_type)); exact != thresholds.end()) return exact->second;
  std::optional<LakeraConfidenceLevel> best;
  std::size_t best_length = 0;
  // For type "a/b/c" and keys "a*" and "a/b*", the prefixes have lengths 1 and 3, so the level of
  // "a/b*" is returned.
  for (const auto& [key, level] : thresholds) {
    if (!key.ends_with('*')) continue;
    const std::string_view prefix = std::string_view(key).substr(0, key.size() - 1);
    // The test on best lets a lone "*" match: its prefix is empty, and 0 <= 0 alone would skip it.
    // Any longer match then replaces it.
    if (!detector_type.starts_with(prefix) || (best && prefix.size() <= best_length)) continue;
    best = level;
    best_length = prefix.size();
  }
  return best;
}

bool lakera_flagged(const std::vector<LakeraResultsItem>& results,
                    const std::map<std::string, LakeraConfidenceLevel>& thresholds) {
  // A detector can occur several times in the answer, so its results are folded to the worst level
  // before any threshold is applied. The map also fixes the order by detector name, so the log
  // does not depend on the order of the answer.
  std::map<std::string, LakeraConfidenceLevel> worst;
  for (const auto& item : results) {
    // try_emplace leaves an existing entry alone, so a repeated detector has to be raised by hand
    // when its new level is more severe.
    auto [at, inserted] = worst.try_emplace(item.detector_type, item.result);
    if (!inserted && config::lakera_severity(item.result) > config::lakera_severity(at->second)) at->second = item.result;
  }
  for (const auto& [detector, level] : worst) {
    const auto threshold = lakera_threshold(thresholds, detector);
    const auto level_name = config::lakera_level_log_name(level);
    // Comes before the threshold is dereferenced below, as an unconfigured detector has none.
    if (!threshold) {
      log::debug(kTarget, "Detector '{}' ignored (not configured): level {}", detector, level_name);
      continue;
    }
    const auto threshold_name = config::lakera_level_log_name(*threshold);
    // Strictly below is ignored; a level equal to the threshold flags the post.
    if (config::lakera_severity(level) < config::lakera_severity(*threshold)) {
      log::debug(kTarget, "Detector '{}' ignored: level {} < threshold {}", detector, level_name, threshold_name);
      continue;
    }
    log::debug(kTarget, "Detector '{}' flagged: level {} >= threshold {}", detector, level_name, threshold_name);
    // The first detector to reach its threshold settles the answer, so those after it in name
    // order get no log line.
    return true;
  }
  return false;
}

boost::asio::awaitable<std::expected<bool, LakeraError>> LakeraScreener::screen(log::SpanPtr parent, std::string title,
                                                                               std::string offer) const {
  // The lambda captures by reference and is itself a coroutine, so it is kept in a named local
  // that outlives the await below; title, offer and config_ are read while it runs.
  auto call = [&]() -> boost::asio::awaitable<std::expected<LakeraDetectionResponse, LakeraError>> {
    http_client::Request request{"POST",
                                 config_.api_endpoint,
                                 {{"Authorization", "Bearer " + config_.api_key}, {"Content-Type", "application/json"}},
                                 lakera_request_body(title, offer)};
    // Copied, so the timeout is changed for this request alone.
    http_client::Limits limits = client_->limits();
    limits.total_timeout = http_client::seconds_limit(config_.timeout_secs);
    auto response = co_await client_->send(std::move(request), limits);
    if (!response) co_return std::unexpected(LakeraError(LakeraError::RequestError{std::move(response.error())}));
    if (response->status < 200 || response->status > 299) {
      co_return std::unexpected(LakeraError(LakeraError::ApiError{static_cast<std::uint16_t>(response->status),
                                                                  std::move(response->body)}));
    }
    auto answer = json_reader::read<LakeraDetectionResponse>(response->body);
    if (!answer) co_return std::unexpected(LakeraError(LakeraError::ParseError{std::move(answer.error())}));
    co_return std::move(*answer);
  };
  auto answer = co_await telemetry::instrument_external_call("lakera", std::move(parent), call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  log::debug(kTarget, "Lakera Results API response for title='{}': results={}", title, results_debug(answer->results));
  co_return lakera_flagged(answer->results, config_.category_thresholds);
}

task_graph::TaskRun LakeraDetectionTask::run(task_graph::ContextPtr context) const {
  auto payload = context->get<FinalAddOfferMsg>(keys::kFinalAddOfferMsg);
  if (!payload) co_return std::unexpected(missing_context_key(keys::kFinalAddOfferMsg));
  log::info(kTarget, "Lakera detection task started for job {}", payload->job_id);

  auto flagged = co_await screener_.screen(context->step_span(), post_title(*payload), post_offer(*payload));
  if (!flagged) co_return std::unexpected(task_error("Lakera API call failed", flagged.error()));
  log::debug(kTarget, "Lakera detection result for job {}: lakera_flagged={}", payload->job_id, *flagged);
  // Set before the branch, so the context holds the flag for a rejected job too.
  context->set(std::string(keys::kIsLakeraFlagged), *flagged);
  if (*flagged) {
    log::warn(kTarget, "Job {} flagged by Lakera - sending to moderation failed", payload->job_id);
    co_return co_await reject_job(pool_, final_add_offer_msg_to_value(*payload), payload->job_id, "Content flagged by Lakera");
  }
  co_return TaskResult::continue_with(fmt::format("Lakera screening passed for job {}", payload->job_id));
}

}  // namespace zv::pipeline
