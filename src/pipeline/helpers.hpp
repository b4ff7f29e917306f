#pragma once
// What every task uses to reach the database and to fail: a pooled connection, a transaction
// (rolled back when dropped without commit, also when the task is cancelled at its time
// limit), the commit, the error texts, and the recording of a rejected post.

#include "lib/error/error.hpp"
#include "lib/task_graph/task_graph.hpp"
#include "src/db/pool.hpp"
#include "src/pipeline/flow_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace zv::pipeline {

using task_graph::Error;
using task_graph::NextAction;
using task_graph::TaskResult;
using task_graph::TaskRun;

template <typename T>
using TaskExpected = std::expected<T, Error>;

// "{context}: {cause}" as a task-execution failure.
Error task_error(std::string_view context, const ErrorObject& cause);
Error task_error(std::string_view context, std::string_view cause);
// "Missing {key}" as a context failure.
Error missing_context_key(std::string_view key);

// "Failed to get DB connection: {}".
boost::asio::awaitable<TaskExpected<db::PooledConnection>> get_db_connection(db::PoolPtr pool);
// "START TRANSACTION"; "Failed to start transaction: {}". The transaction must not outlive
// the connection.
boost::asio::awaitable<TaskExpected<db::Transaction>> begin_transaction(db::PooledConnection& connection);
// "Failed to commit transaction: {}".
boost::asio::awaitable<TaskExpected<void>> commit_transaction(db::Transaction& transaction);

// Records the rejection in the given transaction (taken over) and commits it; the result ends
// the flow with the reason as response. A job id that is not a UUID, or a failed insert, is
// "Failed to persist moderation_failed offer: {}" and leaves no row.
TaskRun persist_rejection(db::Transaction transaction, Json payload, std::string job_id, std::string reason);

// persist_rejection on a connection and transaction of its own.
TaskRun reject_job(db::PoolPtr pool, Json payload, std::string job_id, std::string reason);

}  // namespace zv::pipeline
