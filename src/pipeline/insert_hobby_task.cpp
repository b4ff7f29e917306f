/*
 * Creates the hobby row and its first name in one transaction, unless the context already holds a
 * hobby id. In both cases it tells the later steps, through kDoHobbyTranslation, whether there is
 * a new hobby to translate.
 */
#include "src/pipeline/insert_hobby_task.hpp"

#include "src/pipeline/flow_context.hpp"
#include "src/pipeline/helpers.hpp"
#include "src/queries/queries.hpp"
#include "src/repositories/hobby_repository.hpp"
#include "src/repositories/repository_support.hpp"

#include <fmt/format.h>

namespace zv::pipeline {

TaskRun InsertHobbyTask::run(task_graph::ContextPtr context) const {
  // The id may come from the poller's initial context or from either hobby task; its presence
  // alone decides, whatever kHobbyResult says.
  if (context->get<std::string>(keys::kHobbyId)) {
    context->set(std::string(keys::kDoHobbyTranslation), false);
    co_return TaskResult::continue_with("Hobby already resolved; skipping insert");
  }
  auto name = context->get<std::string>(keys::kSourceHobbyName);
  if (!name) co_return std::unexpected(missing_context_key(keys::kSourceHobbyName));
  auto language = context->get<std::string>(keys::kSourceHobbyLanguage);
  if (!language) co_return std::unexpected(missing_context_key(keys::kSourceHobbyLanguage));

  auto connection = co_await get_db_connection(pool_);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto tx = co_await begin_transaction(*connection);
  if (!tx) co_return std::unexpected(std::move(tx.error()));

  // Generated here rather than read back, so the same id serves both inserts and the context.
  const auto hobby_id = db::Uuid::new_v4();
  auto hobby = repo::done<HobbyRepositoryError>(co_await queries::insert_hobby_row(*tx, hobby_id));
  if (!hobby) co_return std::unexpected(task_error("Failed to insert hobby", hobby.error()));
  // A name already taken in that language (by any hobby) inserts nothing; the hobby goes on without it.
  auto translation = co_await HobbyTranslationRepository::insert_hobby_translation(*tx, hobby_id, *language, *name, 1);
  if (!translation) co_return std::unexpected(task_error("Failed to insert hobby translation", translation.error()));
  auto committed = co_await commit_transaction(*tx);
  if (!committed) co_return std::unexpected(std::move(committed.error()));

  // Set only after the commit; any earlier failure drops the transaction, and the context must not
  // name a hobby that was rolled back.
  context->set(std::string(keys::kHobbyId), hobby_id.to_string());
  context->set(std::string(keys::kDoHobbyTranslation), true);
  co_return TaskResult::continue_with(fmt::format("Created new hobby '{}' with id {}", *name, hobby_id.to_string()));
}

}  // namespace zv::pipeline
