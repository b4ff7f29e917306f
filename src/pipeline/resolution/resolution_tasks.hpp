#pragma once
// The full graph's hobby-resolution tasks that ask outside services, and their registration:
//
// - validate_hobby: the language model's verdict on a proposed name, stored for add_hobby. A
//   Duplicate naming a hobby outside the similar names the model was given counts as ValidNew,
//   so that the model's free text cannot attach the name to an arbitrary hobby.
// - advanced_duplicate_detection: the proposed name's embedding against every stored name (in
//   chunks of 100; same language first, then by similarity, at least 0.85), each close one
//   checked by the borderline chat model until the first yes, which maps the name to it.
// - hobby_translation: the new hobby's name in every other configured language, one service
//   call per missing language, all rows in one transaction held across the calls.

#include "lib/task_graph/task_graph.hpp"
#include "src/core/config/app_config.hpp"
#include "src/core/error/app_error.hpp"
#include "src/db/pool.hpp"
#include "src/pipeline/assembly.hpp"
#include "src/pipeline/resolution/clients.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zv::pipeline {

inline constexpr std::string_view kDuplicateInstruction =
    "Determine if this hobby name is interchangeable with another hobby name in all contexts";
inline constexpr std::size_t kEmbeddingChunk = 100;
inline constexpr float kSimilarityThreshold = 0.85f;
inline constexpr std::string_view kTranslationProviderId = "nlpcloud_nllb200";

// 0 for lists of different or no length, or when either has no magnitude; accumulated in f32.
float cosine_similarity(std::span<const float> a, std::span<const float> b);
// cosine_similarity(query, row) for every row, bit for bit the same; the query's own sum of
// squares is taken once.
std::vector<float> cosine_similarities(std::span<const float> query, std::span<const std::vector<float>> rows);

struct DuplicateCandidate {
  std::string name;
  std::string language_code;
  db::Uuid hobby_id;
  float similarity = 0;
};

// Keeps the candidates at or above the threshold: the language's own first, then by
// similarity, ties in their order.
std::vector<DuplicateCandidate> rank_candidates(std::vector<DuplicateCandidate> candidates, std::string_view language);

class ValidateHobbyTask final : public task_graph::Task {
 public:
  explicit ValidateHobbyTask(std::shared_ptr<const HobbyValidationService> service) : service_(std::move(service)) {}
  std::string id() const override { return "validate_hobby"; }
  task_graph::TaskRun run(task_graph::ContextPtr context) const override;

 private:
  std::shared_ptr<const HobbyValidationService> service_;
};

class AdvancedDuplicateDetectionTask final : public task_graph::Task {
 public:
  AdvancedDuplicateDetectionTask(db::PoolPtr pool, std::shared_ptr<const EmbeddingService> embeddings,
                                 std::shared_ptr<const BorderlineDuplicateValidationService> borderline)
      : pool_(std::move(pool)), embeddings_(std::move(embeddings)), borderline_(std::move(borderline)) {}
  std::string id() const override { return "advanced_duplicate_detection"; }
  task_graph::TaskRun run(task_graph::ContextPtr context) const override;

 private:
  boost::asio::awaitable<std::expected<std::vector<DuplicateCandidate>, AppError>> find_duplicate_candidates(
      log::SpanPtr parent, const std::vector<float>& query, const std::string& language) const;

  db::PoolPtr pool_;
  std::shared_ptr<const EmbeddingService> embeddings_;
  std::shared_ptr<const BorderlineDuplicateValidationService> borderline_;
};

class HobbyTranslationTask final : public task_graph::Task {
 public:
  HobbyTranslationTask(db::PoolPtr pool, std::vector<std::string> languages,
                       std::shared_ptr<const TranslationService> translation)
      : pool_(std::move(pool)), languages_(std::move(languages)), translation_(std::move(translation)) {}
  std::string id() const override { return "hobby_translation"; }
  task_graph::TaskRun run(task_graph::ContextPtr context) const override;

 private:
  db::PoolPtr pool_;
  std::vector<std::string> languages_;  // available_languages_config, in its order
  std::shared_ptr<const TranslationService> translation_;
};

// The service's code for a language ("nlpcloud_nllb200"); no mapping logs
// HOBBY_TRANSLATION_CONFIG_ERROR and is an UnexpectedError.
boost::asio::awaitable<std::expected<std::string, AppError>> get_provider_language_code(db::QueryClient& tx,
                                                                                       std::string language_code);

// Fills validate_hobby, advanced_duplicate_detection and hobby_translation of `tasks`, each
// client with a connection cache of its own.
std::expected<void, AppError> add_resolution_tasks(OutsideServiceTasks& tasks, const config::AppConfig& config,
                                                   db::PoolPtr pool);

}  // namespace zv::pipeline
