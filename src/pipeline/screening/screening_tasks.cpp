/*
 * Builds the four screening tasks and stores them in the caller's struct, handing each the same
 * pool and its own HTTP client. Configuration and object store come in as arguments; the one
 * failure the function itself reports is a null object store, without which moderation could not
 * read pictures.
 */
#include "src/pipeline/screening/screening_tasks.hpp"

#include "src/pipeline/language_detection/language_detection_task.hpp"
#include "src/pipeline/screening/gemini_relevance.hpp"
#include "src/pipeline/screening/lakera_detection.hpp"
#include "src/pipeline/screening/prohibited_content_task.hpp"

namespace zv::pipeline {

std::expected<void, AppError> add_screening_tasks(OutsideServiceTasks& tasks, const config::AppConfig& config,
                                                  const ScreeningSetup& setup) {
  // One client per service keeps its connections open between jobs; each call sets its own
  // time limit.
  auto client = [&] {
    return std::make_shared<const http_client::Client>(http_client::Client::Options{});
  };
  tasks.language_detection = std::make_shared<LanguageDetectionTask>(
      LanguageDetector(config.languagelayer_config, client()), setup.pool);
  tasks.lakera_detection =
      std::make_shared<LakeraDetectionTask>(LakeraScreener(config.lakera_config, client()), setup.pool);
  // Checked after two members are already set, so on this error tasks is partly filled:
  // language_detection and lakera_detection are there, the other two are untouched.
  if (!setup.object_store) return std::unexpected(AppError::unexpected());
  tasks.prohibited_content = std::make_shared<ProhibitedContentTask>(
      ModerationService::create(config, client(), setup.object_store), setup.pool);
  tasks.offer_hobby_relevance = std::make_shared<OfferHobbyRelevanceTask>(
      std::make_shared<const GeminiRelevanceService>(config.offer_hobby_relevance_config, client()), setup.pool);
  return {};
}

}  // namespace zv::pipeline
