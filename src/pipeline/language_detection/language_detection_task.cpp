/*
 * Runs language detection as one task of the graph. The job payload, which must already be in the
 * flow context, is reduced to the few texts the detector needs; the detector's result then decides
 * between storing the code and continuing, rejecting the job, and returning an error.
 */
#include "src/pipeline/language_detection/language_detection_task.hpp"

#include "lib/log/log.hpp"
#include "src/pipeline/flow_context.hpp"
#include "src/pipeline/helpers.hpp"
#include "src/pipeline/job_payload.hpp"
#include "src/pipeline/screening/post_text.hpp"

#include <fmt/format.h>

namespace zv::pipeline {
namespace {

constexpr std::string_view kTarget = "server::add_offer::tasks::language_detection";

}  // namespace

LanguageDetectionPost language_detection_post(const FinalAddOfferMsg& payload) {
  std::optional<std::string> own_language;
  // A HobbyId leaves the optional empty, which mock mode takes as "en".
  if (const auto* own = std::get_if<OwnHobby>(&payload.step_session.step1_data)) own_language = own->language_code;
  return LanguageDetectionPost{payload.job_id, std::move(own_language), post_title(payload), post_offer(payload)};
}

task_graph::TaskRun LanguageDetectionTask::run(task_graph::ContextPtr context) const {
  auto payload = context->get<FinalAddOfferMsg>(keys::kFinalAddOfferMsg);
  if (!payload) co_return std::unexpected(missing_context_key(keys::kFinalAddOfferMsg));
  // Named local, not a temporary: detect keeps a reference to it across suspension.
  const LanguageDetectionPost post = language_detection_post(*payload);
  log::info(kTarget, "Language detection task started for job {}", post.job_id);

  auto language = co_await detector_.detect(context->step_span(), post);
  if (language) {
    log::info(kTarget, "Detected language: {} for job {}", *language, post.job_id);
    context->set(std::string(keys::kDetectedLanguage), *language);
    co_return TaskResult::continue_with(fmt::format("Language detected: {}", *language));
  }
  // This error kind concerns the post itself, so the job is rejected with the detector's message.
  // Other kinds fall through and fail the run.
  if (auto* none = std::get_if<app_error::LanguagelayerNoLanguageDetected>(&language.error().value())) {
    log::warn(kTarget, "Language detection failed permanently for job {}: {}", post.job_id, none->message);
    co_return co_await reject_job(pool_, final_add_offer_msg_to_value(*payload), post.job_id, none->message);
  }
  co_return std::unexpected(task_error("Language detection error", language.error()));
}

}  // namespace zv::pipeline
