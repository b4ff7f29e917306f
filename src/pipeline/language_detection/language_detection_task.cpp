#include "src/pipeline/language_detection/language_detection_task.hpp"

#include "lib/json_reader/json_reader.hpp"
#include "lib/log/log.hpp"
#include "src/pipeline/flow_context.hpp"
#include "src/pipeline/helpers.hpp"

#include <fmt/format.h>

namespace zv::pipeline {
namespace {

namespace jr = json_reader;
constexpr std::string_view kTarget = "server::add_offer::tasks::language_detection";

// The members of the job payload that detection needs, in the payload's own shapes.
struct OwnHobbyView {
  std::string hobby;
  std::string language_code;
};
constexpr auto json_record(jr::Of<OwnHobbyView>) {
  return jr::record("OwnHobby", jr::field("hobby", &OwnHobbyView::hobby),
                    jr::field("language_code", &OwnHobbyView::language_code));
}

struct Step1View {
  std::optional<std::string> own_hobby_language;
};
constexpr auto json_enum(jr::Of<Step1View>) {
  return jr::enumeration("Step1DataMsg", jr::newtype<std::string>("HobbyId", [](std::string) { return Step1View{}; }),
                         jr::newtype<OwnHobbyView>("OwnHobby", [](OwnHobbyView own) {
                           return Step1View{std::move(own.language_code)};
                         }));
}

struct TitleView {
  std::string title;  // empty for a post that continues a series
};
constexpr auto json_enum(jr::Of<TitleView>) {
  return jr::enumeration("TitleOrParentMsg", jr::newtype<std::string>("Title", [](std::string t) { return TitleView{std::move(t)}; }),
                         jr::newtype<std::string>("ParentListingId", [](std::string) { return TitleView{}; }));
}

struct Step2View {
  TitleView title_or_parent;
  std::string offer;
};
constexpr auto json_record(jr::Of<Step2View>) {
  return jr::record("Step2DataMsg", jr::field("title_or_parent", &Step2View::title_or_parent),
                    jr::field("offer", &Step2View::offer));
}

struct StepSessionView {
  Step1View step1_data;
  Step2View step2_data;
};
constexpr auto json_record(jr::Of<StepSessionView>) {
  return jr::record("StepSessionMsg", jr::field("step1_data", &StepSessionView::step1_data),
                    jr::field("step2_data", &StepSessionView::step2_data));
}

struct DetectionPayload {
  std::string job_id;
  StepSessionView step_session;
};
constexpr auto json_record(jr::Of<DetectionPayload>) {
  return jr::record("FinalAddOfferMsg", jr::field("job_id", &DetectionPayload::job_id),
                    jr::field("step_session", &DetectionPayload::step_session));
}

}  // namespace

std::optional<LanguageDetectionPost> language_detection_post(const task_graph::Json& payload) {
  auto view = jr::read_value<DetectionPayload>(payload);
  if (!view) return std::nullopt;
  return LanguageDetectionPost{std::move(view->job_id), std::move(view->step_session.step1_data.own_hobby_language),
                               std::move(view->step_session.step2_data.title_or_parent.title),
                               std::move(view->step_session.step2_data.offer)};
}

task_graph::TaskRun LanguageDetectionTask::run(task_graph::ContextPtr context) const {
  auto payload = context->get_json(keys::kFinalAddOfferMsg);
  std::optional<LanguageDetectionPost> post;
  if (payload) post = language_detection_post(*payload);
  if (!post) co_return std::unexpected(missing_context_key(keys::kFinalAddOfferMsg));
  log::info(kTarget, "Language detection task started for job {}", post->job_id);

  auto language = co_await detector_.detect(*post);
  if (language) {
    log::info(kTarget, "Detected language: {} for job {}", *language, post->job_id);
    context->set(std::string(keys::kDetectedLanguage), *language);
    co_return TaskResult::continue_with(fmt::format("Language detected: {}", *language));
  }
  if (auto* none = std::get_if<app_error::LanguagelayerNoLanguageDetected>(&language.error().value())) {
    log::warn(kTarget, "Language detection failed permanently for job {}: {}", post->job_id, none->message);
    co_return co_await reject_job(pool_, std::move(*payload), post->job_id, none->message);
  }
  co_return std::unexpected(task_error("Language detection error", language.error()));
}

}  // namespace zv::pipeline
