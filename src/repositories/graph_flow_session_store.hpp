#pragma once
// The task-graph runner's session store: one row of graph_flow_sessions per session, the whole
// flow context in one JSON document, so a job that stopped part-way resumes where it was saved.
// The store keeps nothing between calls and logs nothing; failures are texts for the runner.

#include "lib/task_graph/task_graph.hpp"
#include "src/db/pool.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zv {

using task_graph::ChatMessage;
using task_graph::ChatRole;

// A copy of a flow context taken for saving (the runner takes it under its own locks), or a
// context rebuilt from a row.
struct FlowContextSnapshot {
  std::map<std::string, nlohmann::json> data;
  std::vector<ChatMessage> messages;
  std::optional<std::uint64_t> max_messages = 1000;  // a fresh history's limit
  bool operator==(const FlowContextSnapshot&) const = default;
};

struct FlowSessionRecord {
  std::string id;
  std::string graph_id;
  std::string current_task_id;
  std::optional<std::string> status_message;
  FlowContextSnapshot context;
  bool operator==(const FlowSessionRecord&) const = default;
};

// The runner's storage failure: one text, e.g. "Database error: {}".
struct FlowStorageError {
  std::string message;
};

// {"data": {...}, "chat_history": {"messages": [...], "max_messages": n|null}}.
// Both take their input by value and move its values across: a save or a read moves the
// context instead of copying it once more.
nlohmann::json encode_flow_context(FlowContextSnapshot context);
// Strict: "data" and "chat_history" with "messages" are required, "max_messages" may be
// absent; other top-level members are ignored. The error names what is wrong.
std::expected<FlowContextSnapshot, std::string> decode_flow_context(nlohmann::json document);
// RFC 3339 in UTC with "Z"; the fraction only when non-zero, in 3, 6 or 9 digits.
std::string format_flow_timestamp(std::chrono::sys_time<std::chrono::nanoseconds> t);
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parse_flow_timestamp(std::string_view text);

// The runner's session as a record (a snapshot of its context) and back.
FlowSessionRecord to_flow_session_record(const task_graph::Session& session);
task_graph::Session from_flow_session_record(FlowSessionRecord record);

class GraphFlowSessionStore final : public task_graph::SessionStore {
 public:
  template <typename T>
  using Result = boost::asio::awaitable<std::expected<T, FlowStorageError>>;
  template <typename T>
  using RunnerResult = boost::asio::awaitable<std::expected<T, task_graph::Error>>;

  explicit GraphFlowSessionStore(db::PoolPtr pool) : pool_(std::move(pool)) {}

  // Inserts or replaces the whole row; the last save wins.
  Result<void> save_record(FlowSessionRecord session) const;
  Result<std::optional<FlowSessionRecord>> get_record(std::string id) const;
  // Deleting a session that does not exist succeeds.
  Result<void> remove_record(std::string id) const;

  // The runner's store: the same, with failures as its StorageError.
  RunnerResult<void> save(task_graph::Session session) const override;
  RunnerResult<std::optional<task_graph::Session>> get(std::string id) const override;
  RunnerResult<void> remove(std::string id) const override;
  // The same statement as get, with the context left undecoded.
  RunnerResult<std::optional<std::string>> current_task_id(std::string id) const override;

 private:
  db::PoolPtr pool_;
};

}  // namespace zv
