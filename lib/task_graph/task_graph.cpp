#include "lib/task_graph/task_graph.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace zv::task_graph {

namespace {

std::string_view kind_name(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::TaskExecutionFailed: return "TaskExecutionFailed";
    case Error::Kind::ContextError: return "ContextError";
    case Error::Kind::SessionNotFound: return "SessionNotFound";
    case Error::Kind::StorageError: return "StorageError";
    case Error::Kind::TaskTimeout: return "TaskTimeout";
    case Error::Kind::TaskNotFound: return "TaskNotFound";
    case Error::Kind::InvalidGraph: return "InvalidGraph";
  }
  return "Error";
}

std::string_view kind_text(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::TaskExecutionFailed: return "Task execution failed";
    case Error::Kind::ContextError: return "Context error";
    case Error::Kind::SessionNotFound: return "Session not found";
    case Error::Kind::StorageError: return "Storage error";
    case Error::Kind::TaskTimeout: return "Task timed out";
    case Error::Kind::TaskNotFound: return "Task not found";
    case Error::Kind::InvalidGraph: return "Invalid graph";
  }
  return "Error";
}

std::string exception_text(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

std::string Error::display() const { return fmt::format("{}: {}", kind_text(kind_), message_); }
std::string Error::debug() const { return fmt::format("{}({})", kind_name(kind_), quote_debug(message_)); }

std::string_view next_action_name(NextAction action) {
  switch (action) {
    case NextAction::Continue: return "Continue";
    case NextAction::End: return "End";
    case NextAction::WaitForInput: return "WaitForInput";
  }
  return "Continue";
}

namespace {
// A throwing task becomes a failed one (the race below only ends early on a success).
TaskRun run_guarded(const Task& task, ContextPtr context) {
  std::string failure;
  try {
    co_return co_await task.run(std::move(context));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return std::unexpected(Error::task_failed(fmt::format("Task '{}' failed abnormally: {}", task.id(), failure)));
}
}  // namespace

asio::awaitable<std::expected<TaskResult, Error>> run_with_time_limit(const Task& task, ContextPtr context,
                                                                      std::chrono::steady_clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  // The loser is cancelled and awaited: a task cut off here has unwound before we go on. The
  // timer cancelled by the task's end (on every task) completes with an error code; thrown, it
  // would cost an exception per task.
  auto [order, failure, result, expired] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, run_guarded(task, std::move(context)), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // A timer cancelled from outside is no timeout: the task's own answer to the cancellation counts.
  if (order[0] == 0 || expired) {
    if (failure) std::rethrow_exception(failure);
    co_return std::move(result);
  }
  co_return std::unexpected(
      Error(Error::Kind::TaskTimeout, fmt::format("Task '{}' exceeded its time limit of {} ms", task.id(),
                                                  std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())));
}

TaskRun FanOutTask::run(ContextPtr context) const {
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, members_.front()->run(context), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(members_.size());
  for (const auto& member : members_) ops.push_back(asio::co_spawn(executor, member->run(context), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto [order, exceptions, results] =
      co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (exceptions[i]) {
      co_return std::unexpected(Error::task_failed(fmt::format("FanOut child join error: {}", exception_text(exceptions[i]))));
    }
    const auto id = members_[i]->id();
    if (!results[i]) {
      co_return std::unexpected(
          Error::task_failed(fmt::format("FanOut child '{}' failed: {}", id, results[i].error().display())));
    }
    const TaskResult& r = *results[i];
    context->set_json(fmt::format("fanout.{}.response", id), r.response ? Json(*r.response) : Json(nullptr));
    context->set_json(fmt::format("fanout.{}.status", id), r.status_message ? Json(*r.status_message) : Json(nullptr));
    context->set_json(fmt::format("fanout.{}.next_action", id), Json(std::string(next_action_name(r.next_action))));
  }
  co_return TaskResult{std::nullopt, std::nullopt, NextAction::End};
}

Graph& Graph::add_task(TaskPtr task) {
  auto id = task->id();
  if (tasks_.empty()) start_ = id;
  tasks_.insert_or_assign(std::move(id), std::move(task));
  return *this;
}

Graph& Graph::add_edge(std::string from, std::string to) {
  edges_.push_back(Edge{std::move(from), std::move(to), {}});
  return *this;
}

Graph& Graph::add_conditional_edge(std::string from, Predicate condition, std::string if_true, std::string if_false) {
  edges_.push_back(Edge{from, std::move(if_true), std::move(condition)});
  edges_.push_back(Edge{std::move(from), std::move(if_false), {}});
  return *this;
}

Graph& Graph::set_start_task(std::string id) {
  if (tasks_.contains(id)) start_ = std::move(id);
  return *this;
}

TaskPtr Graph::task(std::string_view id) const {
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : it->second;
}

std::vector<std::string> Graph::task_ids() const {
  std::vector<std::string> ids;
  for (const auto& [id, task] : tasks_) ids.push_back(id);
  return ids;
}

std::optional<std::string> Graph::next_task(std::string_view from, const Context& context) const {
  const Edge* plain = nullptr;
  for (const auto& edge : edges_) {
    if (edge.from != from) continue;
    if (edge.condition) {
      if (edge.condition(context)) return edge.to;
    } else if (!plain) {
      plain = &edge;
    }
  }
  if (plain) return plain->to;
  return std::nullopt;
}

namespace {
// Stored sessions do not share their context with the run, as if they had been written out.
Session copy_session(const Session& s) {
  Session copy{s.id, s.graph_id, s.current_task_id, s.status_message, nullptr};
  if (s.context) {
    const auto& history = s.context->chat_history();
    copy.context = std::make_shared<Context>(s.context->data(), ChatHistory(history.max_messages(), history.messages()));
  }
  return copy;
}
}  // namespace

asio::awaitable<std::expected<std::optional<std::string>, Error>> SessionStore::current_task_id(std::string id) const {
  auto session = co_await get(std::move(id));
  if (!session) co_return std::unexpected(std::move(session.error()));
  if (!*session) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move((*session)->current_task_id));
}

asio::awaitable<std::expected<void, Error>> InMemorySessionStore::save(Session session) const {
  session = copy_session(session);
  std::lock_guard lock(mutex_);
  auto id = session.id;
  sessions_.insert_or_assign(std::move(id), std::move(session));
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<std::optional<Session>, Error>> InMemorySessionStore::get(std::string id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) co_return std::optional<Session>();
  co_return std::optional<Session>(copy_session(it->second));
}

asio::awaitable<std::expected<std::optional<std::string>, Error>> InMemorySessionStore::current_task_id(
    std::string id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(it->second.current_task_id);
}

asio::awaitable<std::expected<void, Error>> InMemorySessionStore::remove(std::string id) const {
  std::lock_guard lock(mutex_);
  sessions_.erase(id);
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<StepResult, Error>> Runner::step(std::string session_id, log::SpanPtr step_span) const {
  auto loaded = co_await store_->get(session_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded) co_return std::unexpected(Error(Error::Kind::SessionNotFound, session_id));
  Session session = std::move(**loaded);
  auto task = graph_->task(session.current_task_id);
  if (!task) co_return std::unexpected(Error(Error::Kind::TaskNotFound, session.current_task_id));
  if (!session.context) session.context = std::make_shared<Context>();

  session.context->set_step_span(std::move(step_span));
  auto ran = co_await run_with_time_limit(*task, session.context, graph_->task_time_limit());
  // The span ends with its step, not whenever a store lets go of the context.
  session.context->set_step_span(nullptr);
  if (!ran) co_return std::unexpected(std::move(ran.error()));

  StepResult out{StepResult::Status::Completed, session.current_task_id, ran->response, {}};
  session.status_message = ran->status_message;
  switch (ran->next_action) {
    case NextAction::End:
      break;
    case NextAction::WaitForInput:
      out.status = StepResult::Status::WaitingForInput;
      break;
    case NextAction::Continue: {
      auto next = graph_->next_task(session.current_task_id, *session.context);
      if (!next) {
        co_return std::unexpected(
            Error(Error::Kind::InvalidGraph, fmt::format("no edge leaves task '{}'", session.current_task_id)));
      }
      out.status = StepResult::Status::Paused;
      out.next_task_id = *next;
      session.current_task_id = std::move(*next);
      break;
    }
  }
  auto saved = co_await store_->save(std::move(session));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return out;
}

}  // namespace zv::task_graph
