/*
 * Turns the moderation verdict on a job's post into the result of one graph task. The payload
 * comes from the shared context; approval leaves a flag there and lets the run go on, rejection is
 * handed to reject_job with the pool, and an error verdict becomes the task's own error.
 */
#include "src/pipeline/screening/prohibited_content_task.hpp"

#include "lib/log/log.hpp"
#include "src/pipeline/flow_context.hpp"
#include "src/pipeline/helpers.hpp"
#include "src/pipeline/job_payload.hpp"
#include "src/pipeline/screening/post_text.hpp"

#include <fmt/format.h>

namespace zv::pipeline {
namespace {
constexpr std::string_view kTarget = "server::add_offer::tasks::prohibited_content";
}  // namespace

task_graph::TaskRun ProhibitedContentTask::run(task_graph::ContextPtr context) const {
  auto payload = context->get<FinalAddOfferMsg>(keys::kFinalAddOfferMsg);
  if (!payload) co_return std::unexpected(missing_context_key(keys::kFinalAddOfferMsg));
  // A reference into the payload, so payload has to stay alive for the uses after the co_await as
  // well.
  const std::string& job_id = payload->job_id;
  log::info(kTarget, "Prohibited content detection task started for job {}", job_id);

  auto verdict = co_await moderation_->moderate_offer(context->step_span(), post_title(*payload), post_offer(*payload),
                                                      payload->image_file_name, payload->image_content_type);
  switch (verdict.kind) {
    case ModerationVerdict::Kind::Approved:
      log::info(kTarget, "Content approved by moderation for job {}", job_id);
      context->set(std::string(keys::kIsProhibitedContentChecked), true);
      co_return TaskResult::continue_with(fmt::format("Content approved for job {}", job_id));
    case ModerationVerdict::Kind::Rejected:
      log::warn(kTarget, "Job {} rejected by moderation: {}", job_id, verdict.text);
      // With the verdict text "Flagged for: spam" the reason passed on is "Content rejected by
      // moderation: Flagged for: spam".
      co_return co_await reject_job(pool_, final_add_offer_msg_to_value(*payload), job_id,
                                    fmt::format("Content rejected by moderation: {}", verdict.text));
    case ModerationVerdict::Kind::Error:
      break;
  }
  co_return std::unexpected(task_error("Moderation API error", verdict.text));
}

}  // namespace zv::pipeline
