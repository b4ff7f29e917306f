/*
 * Settles which hobby a post with a typed-in name belongs to, in two steps that share nothing but
 * the flow context. The first step returns early when the post already names a hobby or an exact
 * stored name is found; otherwise it leaves the typed name, its language and similar names behind.
 * The second step reads that name and the validation verdict, then accepts, rejects or attaches
 * the name to a known hobby. Each step opens its own connection and transaction, and a hobby id
 * found through the database enters the context only after the commit.
 */
#include "src/pipeline/hobby_tasks.hpp"

#include "lib/log/log.hpp"
#include "src/pipeline/flow_context.hpp"
#include "src/pipeline/helpers.hpp"
#include "src/pipeline/job_payload.hpp"
#include "src/queries/queries.hpp"
#include "src/repositories/hobby_repository.hpp"
#include "src/repositories/repository_support.hpp"

#include <fmt/format.h>

namespace zv::pipeline {

namespace {
using TE = HobbyTranslationRepositoryError;
}  // namespace

TaskRun PrepareHobbyTask::run(task_graph::ContextPtr context) const {
  auto payload = context->get<FinalAddOfferMsg>(keys::kFinalAddOfferMsg);
  if (!payload) co_return std::unexpected(missing_context_key(keys::kFinalAddOfferMsg));
  auto language = context->get<std::string>(keys::kDetectedLanguage);
  if (!language) co_return std::unexpected(missing_context_key(keys::kDetectedLanguage));
  log::info("server::add_offer::tasks::prepare_hobby", "Prepare hobby task started for job {}", payload->job_id);

  // This return comes before the pool is touched, so a post that names its hobby costs no
  // connection. It also guards the std::get<OwnHobby> below, which throws when the variant holds a
  // HobbyId.
  if (auto existing = existing_hobby_id(*payload)) {
    context->set(std::string(keys::kHobbyId), *existing);
    context->set<std::string>(std::string(keys::kHobbyResult), "duplicate");
    co_return TaskResult::continue_with("Hobby already resolved");
  }
  const auto& proposed = std::get<OwnHobby>(payload->step_session.step1_data);
  // Stored before the lookups, so the name and the author's own language code are in the context
  // on the exact-match path too.
  context->set(std::string(keys::kSourceHobbyName), proposed.hobby);
  context->set(std::string(keys::kSourceHobbyLanguage), proposed.language_code);

  auto connection = co_await get_db_connection(pool_);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto tx = co_await begin_transaction(*connection);
  if (!tx) co_return std::unexpected(std::move(tx.error()));

  // The search uses the detected language of the post, not proposed.language_code. The result has
  // two layers: an error means the query failed, an empty optional means no stored name matches.
  auto exact = repo::checked<TE>(co_await queries::find_most_used_hobby_translation(*tx, proposed.hobby, *language).opt());
  if (!exact) co_return std::unexpected(task_error("Database error checking exact match", exact.error()));
  if (*exact) {
    const auto& row = **exact;
    auto counted = co_await HobbyTranslationRepository::increment_hobby_translation_usage(*tx, row.hobby_id, *language,
                                                                                           row.name);
    if (!counted) co_return std::unexpected(task_error("Failed to increment name usage count", counted.error()));
    // The usage count lasts only if this commit succeeds, so the id and "duplicate" are set after
    // it. The row lives in exact, not in the transaction, and can still be read here.
    auto committed = co_await commit_transaction(*tx);
    if (!committed) co_return std::unexpected(std::move(committed.error()));
    context->set(std::string(keys::kHobbyId), row.hobby_id.to_string());
    context->set<std::string>(std::string(keys::kHobbyResult), "duplicate");
    co_return TaskResult::continue_with(
        fmt::format("Exact duplicate detected: '{}' -> {}", row.name, row.hobby_id.to_string()));
  }

  auto similar = repo::checked<TE>(co_await queries::find_similar_hobby_names(*tx, *language, proposed.hobby).all());
  if (!similar) co_return std::unexpected(task_error("Database error in trigram search", similar.error()));
  std::vector<std::string> names;
  names.reserve(similar->size());
  for (auto& row : *similar) names.push_back(std::move(row.name));
  auto committed = co_await commit_transaction(*tx);
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  // Set even when the list is empty. This path sets neither kHobbyId nor kHobbyResult; a missing
  // id is what later makes InsertHobbyTask create the hobby.
  context->set(std::string(keys::kSimilarHobbyNames), names);
  co_return TaskResult::continue_with(fmt::format("Prepared hobby validation for '{}'", proposed.hobby));
}

TaskRun AddHobbyTask::run(task_graph::ContextPtr context) const {
  using R = HobbyValidationResult;
  auto payload = context->get<FinalAddOfferMsg>(keys::kFinalAddOfferMsg);
  if (!payload) co_return std::unexpected(missing_context_key(keys::kFinalAddOfferMsg));
  const std::string job_id = payload->job_id;
  log::info("server::add_offer::tasks::add_hobby", "Add hobby task started for job {}", job_id);
  auto name = context->get<std::string>(keys::kSourceHobbyName);
  if (!name) co_return std::unexpected(missing_context_key(keys::kSourceHobbyName));
  auto verdict = context->get<R>(keys::kHobbyValidationResult);
  if (!verdict) co_return std::unexpected(missing_context_key(keys::kHobbyValidationResult));

  // Needs no database work and sets no id, which leaves the creation to InsertHobbyTask.
  if (std::holds_alternative<R::ValidNew>(verdict->value)) {
    context->set<std::string>(std::string(keys::kHobbyResult), "new");
    co_return TaskResult::continue_with(fmt::format("New valid hobby: '{}'", *name));
  }
  if (const auto* invalid = std::get_if<R::Invalid>(&verdict->value)) {
    context->set<std::string>(std::string(keys::kHobbyResult), "invalid");
    // No connection is held yet, so reject_job opens its own; the rejections further down hand
    // over the transaction they already have.
    co_return co_await reject_job(pool_, final_add_offer_msg_to_value(*payload), job_id, invalid->reason);
  }
  if (const auto* failed = std::get_if<R::Error>(&verdict->value)) {
    co_return std::unexpected(task_error("Hobby validation error", failed->message));
  }
  // The three other verdicts have returned by now, and std::get throws if the variant holds
  // something else. A new alternative in the verdict needs its own branch above this line.
  const auto& duplicate = std::get<R::Duplicate>(verdict->value);
  auto language = context->get<std::string>(keys::kDetectedLanguage);
  if (!language) co_return std::unexpected(missing_context_key(keys::kDetectedLanguage));

  auto connection = co_await get_db_connection(pool_);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto tx = co_await begin_transaction(*connection);
  if (!tx) co_return std::unexpected(std::move(tx.error()));

  auto target = co_await HobbyTranslationRepository::find_hobby_translation_by_name(*tx, duplicate.duplicate_name, *language);
  if (!target) co_return std::unexpected(task_error("Failed to resolve duplicate hobby", target.error()));
  // The verdict gives a name, not an id. When no hobby carries it in this language there is
  // nothing to attach to, and the job is rejected. The transaction is moved away here and must not
  // be used afterwards.
  if (!*target) {
    co_return co_await persist_rejection(std::move(*tx), final_add_offer_msg_to_value(*payload), job_id,
                                         fmt::format("Duplicate of: {}", duplicate.duplicate_name));
  }
  const db::Uuid hobby_id = (*target)->hobby_id;
  // The typed name may differ from the name in the verdict. If "chess game" is judged a duplicate
  // of "chess", the id comes from "chess" but the count or the new entry is for "chess game".
  auto mapped = co_await HobbyTranslationRepository::hobby_translation_exists(*tx, hobby_id, *language, *name);
  if (!mapped) co_return std::unexpected(task_error("Failed to check name mapping", mapped.error()));
  if (*mapped) {
    auto counted = co_await HobbyTranslationRepository::increment_hobby_translation_usage(*tx, hobby_id, *language, *name);
    if (!counted) co_return std::unexpected(task_error("Failed to increment name usage count", counted.error()));
  } else {
    auto belongs = co_await HobbyTranslationRepository::find_or_insert_hobby_translation(*tx, hobby_id, *language, *name);
    if (!belongs) co_return std::unexpected(task_error("Failed to insert name mapping", belongs.error()));
    // False means the name could not be tied to the intended hobby. The holder is looked up in the
    // same transaction for the reason text: with intended hobby A and the name held by B, it
    // reports A and B, or "unknown" if no holder is found.
    if (!*belongs) {
      auto holder = co_await HobbyTranslationRepository::find_hobby_translation_by_name(*tx, *name, *language);
      if (!holder) co_return std::unexpected(task_error("Failed to load existing mapping", holder.error()));
      const std::string existing = *holder ? (*holder)->hobby_id.to_string() : std::string("unknown");
      co_return co_await persist_rejection(
          std::move(*tx), final_add_offer_msg_to_value(*payload), job_id,
          fmt::format("HOBBY_NAME_MAPPING_CONFLICT name={} language_code={} intended_hobby_id={} existing_hobby_id={}",
                      *name, *language, hobby_id.to_string(), existing));
    }
  }
  auto committed = co_await commit_transaction(*tx);
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  context->set(std::string(keys::kHobbyId), hobby_id.to_string());
  context->set<std::string>(std::string(keys::kHobbyResult), "duplicate");
  co_return TaskResult::continue_with(fmt::format("Duplicate detected: '{}' -> {}", *name, hobby_id.to_string()));
}

}  // namespace zv::pipeline
