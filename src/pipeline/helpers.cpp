/*
 * Wraps the database steps of a task so that each failure comes back as a task error naming the
 * step, and builds the rejection of a job from them. Errors travel as values: each coroutine
 * checks its result and returns early with the error. A rejection runs in a fixed order of
 * connection, transaction, insert and commit, and only then ends the flow with the reason.
 */
#include "src/pipeline/helpers.hpp"

#include "src/repositories/moderation_failed_repository.hpp"

#include <fmt/format.h>

namespace zv::pipeline {

Error task_error(std::string_view context, const ErrorObject& cause) { return task_error(context, cause.display()); }

Error task_error(std::string_view context, std::string_view cause) {
  // The step comes first and the cause after it, as in "Failed to commit transaction: ..."
  // followed by the database's text.
  return Error::task_failed(fmt::format("{}: {}", context, cause));
}

Error missing_context_key(std::string_view key) { return Error::context(fmt::format("Missing {}", key)); }

boost::asio::awaitable<TaskExpected<db::PooledConnection>> get_db_connection(db::PoolPtr pool) {
  auto connection = co_await pool->get();
  if (!connection) co_return std::unexpected(task_error("Failed to get DB connection", connection.error()));
  co_return std::move(*connection);
}

// The connection is taken by reference, so the caller must keep it alive while this coroutine is
// suspended.
boost::asio::awaitable<TaskExpected<db::Transaction>> begin_transaction(db::PooledConnection& connection) {
  auto transaction = co_await connection.begin();
  if (!transaction) co_return std::unexpected(task_error("Failed to start transaction", transaction.error()));
  co_return std::move(*transaction);
}

boost::asio::awaitable<TaskExpected<void>> commit_transaction(db::Transaction& transaction) {
  auto committed = co_await transaction.commit();
  if (!committed) co_return std::unexpected(task_error("Failed to commit transaction", committed.error()));
  co_return TaskExpected<void>{};
}

// The transaction is taken by value, so this coroutine owns it to the end. The reason is needed by
// the insert and again for the result, so it is moved only in the last line. A failed commit
// returns an error and never reports the job as rejected.
TaskRun persist_rejection(db::Transaction transaction, Json payload, std::string job_id, std::string reason) {
  auto inserted = co_await insert_moderation_failed_offer(transaction, job_id, reason, std::move(payload));
  if (!inserted) co_return std::unexpected(task_error("Failed to persist moderation_failed offer", inserted.error()));
  auto committed = co_await commit_transaction(transaction);
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  co_return TaskResult::end_with(std::move(reason));
}

TaskRun reject_job(db::PoolPtr pool, Json payload, std::string job_id, std::string reason) {
  auto connection = co_await get_db_connection(std::move(pool));
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto transaction = co_await begin_transaction(*connection);
  if (!transaction) co_return std::unexpected(std::move(transaction.error()));
  // Awaiting here, rather than handing back the inner coroutine, keeps the local connection alive
  // until the transaction begun on it has finished.
  co_return co_await persist_rejection(std::move(*transaction), std::move(payload), std::move(job_id),
                                       std::move(reason));
}

}  // namespace zv::pipeline
