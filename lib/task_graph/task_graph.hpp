#pragma once
// A small runner of task graphs: named asynchronous tasks over one shared context, joined by
// plain and conditional edges, executed one step per call with the session kept in a
// pluggable store. A task run is limited in time; a task cut off at the limit is cancelled
// and its frame destroyed, so whatever it holds (a transaction guard) is undone by RAII.

#include "lib/error/error.hpp"
#include "lib/task_graph/context.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::task_graph {

namespace asio = boost::asio;

class Error final : public ErrorObject {
 public:
  enum class Kind {
    TaskExecutionFailed,  // a task reported a failure
    ContextError,         // a value the task needs is missing from the context
    SessionNotFound,      // the text is the session id
    StorageError,         // the session store failed; the text is its message
    TaskTimeout,          // a task run passed the graph's time limit
    TaskNotFound,         // the text is the task id
    InvalidGraph,         // no edge leaves a task that continues
  };

  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static Error task_failed(std::string message) { return {Kind::TaskExecutionFailed, std::move(message)}; }
  static Error context(std::string message) { return {Kind::ContextError, std::move(message)}; }
  static Error storage(std::string message) { return {Kind::StorageError, std::move(message)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // e.g. "Task execution failed: {}".
  std::string display() const override;
  // e.g. `TaskExecutionFailed("...")`.
  std::string debug() const override;

 private:
  Kind kind_;
  std::string message_;
};

enum class NextAction { Continue, End, WaitForInput };
std::string_view next_action_name(NextAction action);  // "Continue", "End", "WaitForInput"

struct TaskResult {
  std::optional<std::string> response;
  std::optional<std::string> status_message;
  NextAction next_action = NextAction::Continue;

  static TaskResult continue_with(std::string response) { return {std::move(response), std::nullopt, NextAction::Continue}; }
  static TaskResult end_with(std::string response) { return {std::move(response), std::nullopt, NextAction::End}; }
};

using TaskRun = asio::awaitable<std::expected<TaskResult, Error>>;

// Tasks are shared by every run; whatever belongs to one run lives in its context.
class Task {
 public:
  virtual ~Task() = default;
  virtual std::string id() const = 0;
  virtual TaskRun run(ContextPtr context) const = 0;
};
using TaskPtr = std::shared_ptr<const Task>;

// Runs its members at once on the same context and waits for all of them. Each member's
// response, status message and next action land under "fanout.{id}.response|status|next_action".
// A member's failure fails the node ("FanOut child '{}' failed: {}"); the node then ends the flow.
class FanOutTask final : public Task {
 public:
  FanOutTask(std::string id, std::vector<TaskPtr> members) : id_(std::move(id)), members_(std::move(members)) {}
  std::string id() const override { return id_; }
  TaskRun run(ContextPtr context) const override;
  const std::vector<TaskPtr>& members() const { return members_; }

 private:
  std::string id_;
  std::vector<TaskPtr> members_;
};

using Predicate = std::function<bool(const Context&)>;

struct Edge {
  std::string from;
  std::string to;
  Predicate condition;  // empty for a plain edge
};

class Graph {
 public:
  Graph(std::string id, std::chrono::steady_clock::duration task_time_limit)
      : id_(std::move(id)), time_limit_(task_time_limit) {}

  // Files the task under its id; the first task added becomes the start task.
  Graph& add_task(TaskPtr task);
  // Ids are not checked against the tasks here; a missing one fails the step that needs it.
  Graph& add_edge(std::string from, std::string to);
  // Two edges: (from, if_true, condition), then the plain (from, if_false).
  Graph& add_conditional_edge(std::string from, Predicate condition, std::string if_true, std::string if_false);
  // Only a registered task can become the start task; otherwise nothing changes.
  Graph& set_start_task(std::string id);

  const std::string& id() const { return id_; }
  std::chrono::steady_clock::duration task_time_limit() const { return time_limit_; }
  const std::optional<std::string>& start_task() const { return start_; }
  TaskPtr task(std::string_view id) const;
  std::vector<std::string> task_ids() const;
  const std::vector<Edge>& edges() const { return edges_; }

  // After `from` continued: the first conditional edge whose condition holds, else the
  // first plain edge; none when no edge leaves it.
  std::optional<std::string> next_task(std::string_view from, const Context& context) const;

 private:
  std::string id_;
  std::chrono::steady_clock::duration time_limit_;
  std::map<std::string, TaskPtr, std::less<>> tasks_;
  std::vector<Edge> edges_;
  std::optional<std::string> start_;
};
using GraphPtr = std::shared_ptr<const Graph>;

struct Session {
  std::string id;
  std::string graph_id;
  std::string current_task_id;
  std::optional<std::string> status_message;
  ContextPtr context;
};

// Keeps sessions between steps. Failures are StorageError values carrying the store's text.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual asio::awaitable<std::expected<void, Error>> save(Session session) const = 0;
  virtual asio::awaitable<std::expected<std::optional<Session>, Error>> get(std::string id) const = 0;
  virtual asio::awaitable<std::expected<void, Error>> remove(std::string id) const = 0;
  // The stored session's current task id alone, for a caller that needs nothing else of it;
  // a store may read it without decoding the context.
  virtual asio::awaitable<std::expected<std::optional<std::string>, Error>> current_task_id(std::string id) const;
};
using SessionStorePtr = std::shared_ptr<const SessionStore>;

// For tests and single-process use: sessions in memory, each save and get a copy.
class InMemorySessionStore final : public SessionStore {
 public:
  asio::awaitable<std::expected<void, Error>> save(Session session) const override;
  asio::awaitable<std::expected<std::optional<Session>, Error>> get(std::string id) const override;
  asio::awaitable<std::expected<void, Error>> remove(std::string id) const override;
  asio::awaitable<std::expected<std::optional<std::string>, Error>> current_task_id(std::string id) const override;

 private:
  mutable std::mutex mutex_;
  mutable std::map<std::string, Session, std::less<>> sessions_;
};

struct StepResult {
  enum class Status {
    Paused,           // the task continued; the session now names the next task
    Completed,        // the task ended the flow
    WaitingForInput,  // the task asked to wait; the session stays at it
  };
  Status status;
  std::string task_id;  // the task that ran
  std::optional<std::string> response;
  std::string next_task_id;  // for Paused
};

class Runner {
 public:
  Runner(GraphPtr graph, SessionStorePtr store) : graph_(std::move(graph)), store_(std::move(store)) {}

  // Loads the session, runs its current task under the time limit, moves it to the next
  // task and saves it. A failing task leaves the stored session as it was. The task finds
  // `step_span` (may be null) as its context's step span for the length of its run.
  asio::awaitable<std::expected<StepResult, Error>> step(std::string session_id, log::SpanPtr step_span = nullptr) const;

  const Graph& graph() const { return *graph_; }

 private:
  GraphPtr graph_;
  SessionStorePtr store_;
};

// Runs one task under a time limit; at the limit the task is cancelled (TaskTimeout). A task
// that throws fails with TaskExecutionFailed.
asio::awaitable<std::expected<TaskResult, Error>> run_with_time_limit(const Task& task, ContextPtr context,
                                                                      std::chrono::steady_clock::duration limit);

}  // namespace zv::task_graph
