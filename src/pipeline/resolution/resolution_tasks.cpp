/*
 * Turns a newly proposed hobby name into either a known hobby or a new one with translations.
 * Duplicate detection embeds the name, scores it against stored names by cosine similarity, asks a
 * second service about the close ones and maps the name to the first confirmed match. Validation
 * asks a service for a verdict, and translation fills in missing languages for a resolved hobby
 * id. The three tasks share state through context keys: detection stores the id and a flag that
 * switches translation off, or leaves the flag alone so that translation can go ahead. The last
 * function builds the tasks and their service clients.
 */
#include "src/pipeline/resolution/resolution_tasks.hpp"

#include "lib/log/log.hpp"
#include "src/pipeline/helpers.hpp"
#include "src/pipeline/job_payload.hpp"
#include "src/pipeline/screening/post_text.hpp"
#include "src/queries/queries.hpp"
#include "src/repositories/hobby_repository.hpp"
#include "src/repositories/repository_support.hpp"
#include "src/repositories/translation_provider_repository.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zv::pipeline {
namespace {

constexpr std::string_view kValidateTarget = "server::add_offer::tasks::validate_hobby";
constexpr std::string_view kDuplicateTarget = "server::add_offer::tasks::advanced_duplicate_detection";
constexpr std::string_view kTranslationTarget = "server::add_offer::tasks::hobby_translation";

using TE = HobbyTranslationRepositoryError;

// Doubled braces print as literal ones and {:?} quotes and escapes text, so a duplicate logs like:
// Duplicate { duplicate_name: "Chess", confidence: 0.9 }. The final branch takes whatever is left,
// so a new alternative without a message member stops compiling here.
std::string debug_text(const HobbyValidationResult& result) {
  using R = HobbyValidationResult;
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, R::Duplicate>) {
          return fmt::format("Duplicate {{ duplicate_name: {:?}, confidence: {} }}", v.duplicate_name, v.confidence);
        } else if constexpr (std::is_same_v<V, R::ValidNew>) {
          return fmt::format("ValidNew {{ confidence: {} }}", v.confidence);
        } else if constexpr (std::is_same_v<V, R::Invalid>) {
          return fmt::format("Invalid {{ reason: {:?}, confidence: {} }}", v.reason, v.confidence);
        } else {
          return fmt::format("Error {{ message: {:?} }}", v.message);
        }
      },
      result.value);
}

// Gives the title only when the step 2 variant holds one; with the other choice the validator
// receives no title at all rather than an empty string.
std::optional<std::string> payload_title(const FinalAddOfferMsg& payload) {
  if (const auto* title = std::get_if<Title>(&payload.step_session.step2_data.title_or_parent)) return title->value;
  return std::nullopt;
}

}  // namespace

namespace {
// Eight partial sums side by side (lane l adds elements l, l + 8, ...), added up in lane order,
// then the tail: a fixed order, so every caller gets the same bits, that the compiler keeps in
// vector registers without reassociating anything itself.
using Lanes = float __attribute__((vector_size(32)));
// 32 bytes over 4-byte floats gives 8 lanes.
constexpr std::size_t kLaneCount = sizeof(Lanes) / sizeof(float);

// Holds the plain sums of squares; the square roots are taken later, in cosine_from.
struct LaneSums {
  float dot = 0, norm_a = 0, norm_b = 0;
};

// With kWithNormA false, norm_a stays 0 and the caller must supply that sum itself; passing the 0
// on to cosine_from would turn the score into 0. Both pointers must have n readable floats.
template <bool kWithNormA>
LaneSums lane_sums(const float* a, const float* b, std::size_t n) {
  Lanes dot{}, norm_a{}, norm_b{};
  std::size_t i = 0;
  // Takes whole blocks only. For n = 19 it handles elements 0 to 7 and 8 to 15, then leaves i at
  // 16 for the tail loop.
  for (; i + kLaneCount <= n; i += kLaneCount) {
    Lanes x, y;
    // Copying through memcpy accepts any float address; reading through a Lanes pointer would
    // require the data to be aligned for the vector type.
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    dot += x * y;
    if constexpr (kWithNormA) norm_a += x * x;
    norm_b += y * y;
  }
  LaneSums sums;
  for (std::size_t l = 0; l < kLaneCount; ++l) {
    sums.dot += dot[l];
    if constexpr (kWithNormA) sums.norm_a += norm_a[l];
    sums.norm_b += norm_b[l];
  }
  // Continues from the same i, so for n = 19 it adds elements 16, 17 and 18. For n below 8 it does
  // all the work.
  for (; i < n; ++i) {
    sums.dot += a[i] * b[i];
    if constexpr (kWithNormA) sums.norm_a += a[i] * a[i];
    sums.norm_b += b[i] * b[i];
  }
  return sums;
}

// Expects squared norms. For (3, 4) and (4, 3) the dot product is 24 and both norms are 25, giving
// 24 / (5 * 5) = 0.96. A zero vector has no direction, so it scores 0 instead of dividing by zero.
float cosine_from(float dot, float norm_a, float norm_b) {
  if (norm_a == 0.0f || norm_b == 0.0f) return 0.0f;
  return dot / (std::sqrt(norm_a) * std::sqrt(norm_b));
}
}  // namespace

// Vectors of different length cannot be compared and score 0, the same value as unrelated ones; no
// error is raised.
float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return 0.0f;
  const auto sums = lane_sums<true>(a.data(), b.data(), a.size());
  return cosine_from(sums.dot, sums.norm_a, sums.norm_b);
}

// Returns one score per row at the same index, which find_duplicate_candidates relies on to match
// scores back to names. An empty query gives all zeros.
std::vector<float> cosine_similarities(std::span<const float> query, std::span<const std::vector<float>> rows) {
  std::vector<float> out(rows.size(), 0.0f);
  if (query.empty()) return out;
  // The query's sum of squares comes out the same for every row, so it is taken once, in the
  // same order as cosine_similarity takes it.
  const float norm_q = lane_sums<false>(query.data(), query.data(), query.size()).norm_b;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // A row of another length keeps its initial 0, so the indexes after it do not shift.
    if (rows[r].size() != query.size()) continue;
    const auto sums = lane_sums<false>(query.data(), rows[r].data(), query.size());
    out[r] = cosine_from(sums.dot, norm_q, sums.norm_b);
  }
  return out;
}

std::vector<DuplicateCandidate> rank_candidates(std::vector<DuplicateCandidate> candidates, std::string_view language) {
  // Written as a negated >= so that NaN is dropped too. A NaN left in would break the ordering
  // that the sort below requires.
  std::erase_if(candidates, [](const DuplicateCandidate& c) { return !(c.similarity >= kSimilarityThreshold); });
  // Language outranks score: for language "en", candidates de 0.95, en 0.85 and en 0.90 that pass
  // the threshold come out as en 0.90, en 0.85, de 0.95. Equal scores within a group keep their
  // incoming order.
  std::stable_sort(candidates.begin(), candidates.end(), [&](const DuplicateCandidate& a, const DuplicateCandidate& b) {
    const bool a_own = a.language_code == language, b_own = b.language_code == language;
    if (a_own != b_own) return a_own;
    return a.similarity > b.similarity;
  });
  return candidates;
}

// Needs four context values, and a missing one fails the task before the service is called. On
// success it stores the verdict for later tasks.
TaskRun ValidateHobbyTask::run(task_graph::ContextPtr context) const {
  using R = HobbyValidationResult;
  auto payload = context->get<FinalAddOfferMsg>(keys::kFinalAddOfferMsg);
  if (!payload) co_return std::unexpected(missing_context_key(keys::kFinalAddOfferMsg));
  auto language = context->get<std::string>(keys::kDetectedLanguage);
  if (!language) co_return std::unexpected(missing_context_key(keys::kDetectedLanguage));
  auto name = context->get<std::string>(keys::kSourceHobbyName);
  if (!name) co_return std::unexpected(missing_context_key(keys::kSourceHobbyName));
  auto similar = context->get<std::vector<std::string>>(keys::kSimilarHobbyNames);
  if (!similar) co_return std::unexpected(missing_context_key(keys::kSimilarHobbyNames));
  log::info(kValidateTarget, "Validate hobby task started for job {} hobby='{}'", payload->job_id, *name);

  auto verdict = co_await service_->validate(context->step_span(), *name, *language, *similar, payload_title(*payload),
                                             post_offer(*payload));
  if (!verdict) co_return std::unexpected(task_error("Hobby validation service error", verdict.error()));
  // Logged before the verdict can be rewritten below, so the log keeps the answer as the service
  // gave it.
  log::info(kValidateTarget, "Hobby validation result for job {} hobby='{}': {}", payload->job_id, *name,
            debug_text(*verdict));
  // Failure arrives in two forms: the call itself can fail, handled above, or it can succeed and
  // carry an Error verdict. Both fail the task, so an Error is never stored in the context.
  if (const auto* failed = std::get_if<R::Error>(&verdict->value)) {
    co_return std::unexpected(task_error("Hobby validation error", failed->message));
  }
  // Only a name the model was shown may be named as the duplicate; any other leaves the
  // decision to the embedding search and the borderline check.
  if (const auto* duplicate = std::get_if<R::Duplicate>(&verdict->value);
      duplicate && std::find(similar->begin(), similar->end(), duplicate->duplicate_name) == similar->end()) {
    log::warn(kValidateTarget, "Job {}: duplicate '{}' is not among the similar names; treated as new", payload->job_id,
              duplicate->duplicate_name);
    *verdict = R{R::ValidNew{duplicate->confidence}};
  }
  // Stored last, so readers see the verdict after an unlisted duplicate has become ValidNew with
  // the same confidence.
  context->set(std::string(keys::kHobbyValidationResult), *verdict);
  co_return TaskResult::continue_with(fmt::format("Validated hobby '{}'", *name));
}

boost::asio::awaitable<std::expected<std::vector<DuplicateCandidate>, AppError>>
AdvancedDuplicateDetectionTask::find_duplicate_candidates(log::SpanPtr parent, const std::vector<float>& query,
                                                          const std::string& language) const {
  std::vector<DuplicateCandidate> candidates;
  // The language's own names first, then all others. (No co_await inside ?: here: g++ 12
  // miscompiles it.)
  for (int pass = 0; pass < 2; ++pass) {
    // Declared outside the inner block because the rows are needed after the borrowed connection
    // has gone out of scope. That keeps the connection from being held during the embedding calls
    // below.
    std::vector<queries::HobbyTranslationKeyRow> rows;
    {
      auto connection = co_await repo::borrow<TE>(*pool_);
      if (!connection) co_return std::unexpected(AppError::repository(std::move(connection.error())));
      std::expected<std::vector<queries::HobbyTranslationKeyRow>, db::DbError> listed;
      if (pass == 0) listed = co_await queries::list_hobby_translations_in_language(*connection, language).all();
      else listed = co_await queries::list_hobby_translations_in_other_languages(*connection, language).all();
      auto checked = repo::checked<TE>(std::move(listed));
      if (!checked) co_return std::unexpected(AppError::repository(std::move(checked.error())));
      rows = std::move(*checked);
    }
    // Splits the names into batches; with a chunk of 100, 250 rows would go out as 0 to 99, 100 to
    // 199 and 200 to 249. One failed batch abandons the whole search.
    for (std::size_t start = 0; start < rows.size(); start += kEmbeddingChunk) {
      const std::size_t end = std::min(rows.size(), start + kEmbeddingChunk);
      std::vector<std::string> names;
      // Copied rather than moved, since the row's own name is still needed when the candidate is
      // built.
      for (std::size_t i = start; i < end; ++i) names.push_back(rows[i].name);
      auto vectors = co_await embeddings_->embed_batch(parent, std::move(names));
      if (!vectors) co_return std::unexpected(std::move(vectors.error()));
      // Vectors beyond the chunk's names belong to nothing and are ignored.
      vectors->resize(std::min(vectors->size(), end - start));
      const auto similarities = cosine_similarities(query, *vectors);
      // Runs over the scores, not the names, so if fewer vectors come back the remaining rows of
      // the chunk yield no candidate. start + i turns the chunk index back into a row index.
      for (std::size_t i = 0; i < similarities.size(); ++i) {
        auto& row = rows[start + i];
        candidates.push_back({std::move(row.name), std::move(row.language_code), row.hobby_id, similarities[i]});
      }
    }
  }
  // Still unfiltered and in row order; the caller passes them through rank_candidates.
  co_return candidates;
}

// Stops at the first of these: an id already in the context, an id in the payload, or a candidate
// confirmed as a duplicate. Each of them stores false for translation, since the hobby already
// exists.
TaskRun AdvancedDuplicateDetectionTask::run(task_graph::ContextPtr context) const {
  auto payload = context->get<FinalAddOfferMsg>(keys::kFinalAddOfferMsg);
  if (!payload) co_return std::unexpected(missing_context_key(keys::kFinalAddOfferMsg));
  if (context->get<std::string>(keys::kHobbyId)) {
    context->set(std::string(keys::kDoHobbyTranslation), false);
    co_return TaskResult::continue_with("Hobby already resolved; skipping advanced duplicate detection");
  }
  if (auto existing = existing_hobby_id(*payload)) {
    context->set(std::string(keys::kHobbyId), *existing);
    context->set(std::string(keys::kDoHobbyTranslation), false);
    co_return TaskResult::continue_with("Received HobbyId; skipping advanced duplicate detection");
  }
  // std::get throws if step1_data holds another alternative, so the return for an existing hobby
  // id has to stay above this line.
  const auto& proposed = std::get<OwnHobby>(payload->step_session.step1_data);
  // This reference and the two after it point into payload, which lives in the coroutine frame;
  // payload must not be moved from or reassigned while they are in use.
  const std::string& name = proposed.hobby;
  const std::string& language = proposed.language_code;
  const std::string& job_id = payload->job_id;
  // Stored before the search because HobbyTranslationTask fails without the source name and
  // language.
  context->set(std::string(keys::kSourceHobbyName), name);
  context->set(std::string(keys::kSourceHobbyLanguage), language);
  log::info(kDuplicateTarget, "Advanced duplicate detection started for job {} hobby='{}' lang='{}'", job_id, name,
            language);

  const auto span = context->step_span();
  // The new name is embedded together with an instruction, while the stored names go through
  // embed_batch without one.
  auto query = co_await embeddings_->embed_query(span, std::string(kDuplicateInstruction), name);
  if (!query) co_return std::unexpected(task_error("Duplicate candidate search failed", query.error()));
  auto found = co_await find_duplicate_candidates(span, *query, language);
  if (!found) co_return std::unexpected(task_error("Duplicate candidate search failed", found.error()));
  const auto candidates = rank_candidates(std::move(*found), language);

  const std::string title = post_title(*payload);
  // Order decides the outcome: candidates are asked about one at a time, and the first confirmed
  // one wins without asking about the rest. A failed answer fails the task instead of moving on to
  // the next candidate.
  for (const auto& candidate : candidates) {
    log::info(kDuplicateTarget, "Duplicate candidate job_id={} new_hobby='{}' candidate='{}' lang='{}' similarity={:.4f}",
              job_id, name, candidate.name, candidate.language_code, candidate.similarity);
    auto answer = co_await borderline_->validate_borderline_duplicate(span, name, candidate.name, title,
                                                                      post_offer(*payload), candidate.language_code);
    if (!answer) co_return std::unexpected(task_error("Borderline validation failed", answer.error()));
    if (!answer->is_duplicate) continue;

    // Taken only after a confirmed answer, so no connection is held here while the validation
    // service is being awaited.
    auto connection = co_await get_db_connection(pool_);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    auto tx = co_await begin_transaction(*connection);
    if (!tx) co_return std::unexpected(std::move(tx.error()));
    const db::Uuid hobby_id = candidate.hobby_id;
    auto exists = co_await HobbyTranslationRepository::hobby_translation_exists(*tx, hobby_id, language, name);
    if (!exists) co_return std::unexpected(task_error("Name mapping failed", exists.error()));
    // Stays true when the name is already mapped to this hobby, where only the usage count goes
    // up. Only the insert path can turn it false.
    bool mapped = true;
    if (*exists) {
      auto counted = co_await HobbyTranslationRepository::increment_hobby_translation_usage(*tx, hobby_id, language, name);
      if (!counted) co_return std::unexpected(task_error("Name mapping failed", counted.error()));
    } else {
      auto belongs = co_await HobbyTranslationRepository::find_or_insert_hobby_translation(*tx, hobby_id, language, name);
      if (!belongs) co_return std::unexpected(task_error("Name mapping failed", belongs.error()));
      mapped = *belongs;
    }
    // The name in this language could not be tied to the matched hobby. The current holder is
    // looked up just for the rejection text, with "unknown" if none is found.
    if (!mapped) {
      auto holder = co_await HobbyTranslationRepository::find_hobby_translation_by_name(*tx, name, language);
      if (!holder) co_return std::unexpected(task_error("Failed to load existing mapping", holder.error()));
      const std::string existing = *holder ? (*holder)->hobby_id.to_string() : std::string("unknown");
      // The open transaction is handed over here, so this path must not use or commit tx
      // afterwards, and its result becomes the task's result.
      co_return co_await persist_rejection(
          std::move(*tx), final_add_offer_msg_to_value(*payload), job_id,
          fmt::format("HOBBY_NAME_MAPPING_CONFLICT name={} language_code={} intended_hobby_id={} existing_hobby_id={}",
                      name, language, hobby_id.to_string(), existing));
    }
    // Commits before the context is touched, so a failed commit does not leave later tasks with a
    // hobby id whose mapping was not saved.
    auto committed = co_await commit_transaction(*tx);
    if (!committed) co_return std::unexpected(std::move(committed.error()));
    context->set(std::string(keys::kHobbyId), hobby_id.to_string());
    context->set(std::string(keys::kDoHobbyTranslation), false);
    co_return TaskResult::continue_with(fmt::format("Semantic duplicate detected: '{}' -> {}", name, hobby_id.to_string()));
  }
  // Sets neither the hobby id nor the translation flag. Translation is then not skipped and
  // expects another step to have stored the id.
  co_return TaskResult::continue_with(fmt::format("No semantic duplicate found for '{}'", name));
}

// Takes the language code by value so the coroutine owns it across suspension, while tx must
// outlive the await. A failed query and a missing mapping are separate errors, and the missing one
// is logged with its provider and language.
boost::asio::awaitable<std::expected<std::string, AppError>> get_provider_language_code(db::QueryClient& tx,
                                                                                       std::string language_code) {
  auto code = co_await TranslationProviderRepository::get_provider_language_code_with_client(
      tx, std::string(kTranslationProviderId), language_code);
  if (!code) co_return std::unexpected(AppError::repository(std::move(code.error())));
  if (!*code) {
    log::error(kTranslationTarget,
               "HOBBY_TRANSLATION_CONFIG_ERROR provider_id={} language_code={} error=missing_language_mapping",
               kTranslationProviderId, language_code);
    co_return std::unexpected(AppError::unexpected());
  }
  // The first dereference opens the expected, the second the optional checked above.
  co_return std::move(**code);
}

TaskRun HobbyTranslationTask::run(task_graph::ContextPtr context) const {
  // An absent flag is not equal to false, so only an explicitly stored false skips the work.
  if (context->get<bool>(keys::kDoHobbyTranslation) == false) co_return TaskResult::continue_with("Skipping hobby translation");
  auto id_text = context->get<std::string>(keys::kHobbyId);
  if (!id_text) co_return std::unexpected(missing_context_key(keys::kHobbyId));
  auto source_language = context->get<std::string>(keys::kSourceHobbyLanguage);
  if (!source_language) co_return std::unexpected(missing_context_key(keys::kSourceHobbyLanguage));
  auto source_name = context->get<std::string>(keys::kSourceHobbyName);
  if (!source_name) co_return std::unexpected(missing_context_key(keys::kSourceHobbyName));
  auto hobby_id = db::Uuid::parse(*id_text);
  if (!hobby_id) {
    log::error(kTranslationTarget, "HOBBY_TRANSLATION_INVALID_HOBBY hobby_id={} error=invalid_uuid", *id_text);
    // A malformed id, like an unknown hobby further down, is logged and the pipeline continues;
    // missing context keys and database errors fail the task.
    co_return TaskResult::continue_with("Invalid hobby_id; skipping translation");
  }

  auto connection = co_await get_db_connection(pool_);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto tx = co_await begin_transaction(*connection);
  if (!tx) co_return std::unexpected(std::move(tx.error()));
  auto hobby = repo::checked<HobbyRepositoryError>(co_await queries::get_hobby_by_id(*tx, *hobby_id).opt());
  if (!hobby) co_return std::unexpected(task_error("Failed to check hobby exists", hobby.error()));
  if (!*hobby) {
    log::error(kTranslationTarget, "HOBBY_TRANSLATION_INVALID_HOBBY hobby_id={} source_lang={} error=hobby_not_found",
               hobby_id->to_string(), *source_language);
    // Nothing has been written at this point; the commit just ends the transaction before
    // returning.
    auto committed = co_await commit_transaction(*tx);
    if (!committed) co_return std::unexpected(std::move(committed.error()));
    co_return TaskResult::continue_with("Hobby not found; skipping translation");
  }

  // Looked up once, as the source stays the same for all targets. A source language without a
  // provider mapping fails the task before any translation is requested.
  auto source_code = co_await get_provider_language_code(*tx, *source_language);
  if (!source_code) co_return std::unexpected(task_error("Failed to get provider language code", source_code.error()));
  const auto span = context->step_span();
  std::uint64_t count = 0;
  // Fills gaps only: with languages en, de and fr, source en and an existing de entry, just fr is
  // translated and count ends at 1. A repeated run therefore leaves existing translations alone.
  for (const auto& target : languages_) {
    if (target == *source_language) continue;
    auto existing = repo::checked<TE>(co_await queries::get_hobby_translation_in_tx(*tx, *hobby_id, target).opt());
    if (!existing) co_return std::unexpected(task_error("Failed to get existing translation", existing.error()));
    if (*existing) continue;
    auto target_code = co_await get_provider_language_code(*tx, target);
    if (!target_code) co_return std::unexpected(task_error("Failed to get provider language code", target_code.error()));
    auto translated = co_await translation_->translate_text(span, *source_name, *source_code, *target_code);
    if (!translated) co_return std::unexpected(task_error("Translation failed", translated.error()));
    // An empty reply counts as a failure, which keeps a blank name from being stored for the
    // hobby.
    if (translated->empty()) co_return std::unexpected(Error::task_failed("Empty translation received"));
    auto inserted = co_await HobbyTranslationRepository::insert_hobby_translation(*tx, *hobby_id, target, *translated, 0);
    if (!inserted) co_return std::unexpected(task_error("Failed to insert hobby translation", inserted.error()));
    ++count;
  }
  // One commit covers all target languages, so a failure in any of them returns before the earlier
  // inserts are committed.
  auto committed = co_await commit_transaction(*tx);
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  co_return TaskResult::continue_with(fmt::format("Hobby translation inserted {} translation(s)", count));
}

// Fills three slots of tasks and leaves the others as they are. The pool is shared by the
// detection and translation tasks; validation needs no database.
std::expected<void, AppError> add_resolution_tasks(OutsideServiceTasks& tasks, const config::AppConfig& config,
                                                   db::PoolPtr pool) {
  // Builds a new client on each call, so the four services do not share one.
  auto client = [&] { return std::make_shared<const http_client::Client>(http_client::Client::Options{}); };
  tasks.validate_hobby = std::make_shared<ValidateHobbyTask>(
      std::make_shared<const HobbyValidationService>(config.hobby_validation_config, client()));
  auto borderline = std::make_shared<const BorderlineDuplicateValidationService>(config.borderline_duplicate_config, client());
  auto embeddings = std::make_shared<const EmbeddingService>(config.together_ai_config, client());
  tasks.advanced_duplicate_detection =
      std::make_shared<AdvancedDuplicateDetectionTask>(pool, std::move(embeddings), std::move(borderline));
  tasks.hobby_translation = std::make_shared<HobbyTranslationTask>(
      pool, config.available_languages_config,
      std::make_shared<const TranslationService>(config.nlpcloud_config, client()));
  log::info("server::add_offer", "Hobby resolution clients ready: hobby_validation, borderline_duplicate, embedding, translation");
  return {};
}

}  // namespace zv::pipeline
