#include "lib/asio/task_handle.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>
#include <vector>

namespace zv {
namespace asio = boost::asio;

struct TaskHandle::State {
  std::mutex mutex;
  bool done = false;
  std::optional<std::string> failure;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
};

namespace {
std::string failure_text(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return "task was cancelled";
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "task failed";
  }
}
}  // namespace

void TaskHandle::finish(State& state, std::exception_ptr ep) {
  std::lock_guard lock(state.mutex);
  state.done = true;
  if (ep) state.failure = failure_text(ep);
  auto waiters = std::move(state.waiters);
  // Under the lock, so that no waiter is between its check and its wait; an expiry in the
  // past ends a pending wait at once, without a post of our own.
  for (auto& w : waiters) w->expires_at(asio::steady_timer::time_point::min());
}

TaskHandle TaskHandle::spawn(asio::any_io_executor executor, asio::awaitable<void> task) {
  auto state = std::make_shared<State>();
  asio::co_spawn(executor, std::move(task), [state](std::exception_ptr ep) { finish(*state, ep); });
  return TaskHandle(std::move(state));
}

TaskHandle TaskHandle::spawn(asio::any_io_executor executor, asio::awaitable<void> task, asio::cancellation_slot slot) {
  auto state = std::make_shared<State>();
  asio::co_spawn(executor, std::move(task),
                 asio::bind_cancellation_slot(slot, [state](std::exception_ptr ep) { finish(*state, ep); }));
  return TaskHandle(std::move(state));
}

asio::awaitable<TaskOutcome> TaskHandle::wait_for(std::chrono::steady_clock::duration limit) const {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, limit);
  // The wait starts under the lock: the task's end either comes before it (and is seen here)
  // or moves the timer's expiry after it. A named initiation: g++ 12 may destroy a temporary in
  // a co_await expression twice.
  auto initiation = [state = state_, timer](auto handler) {
    std::lock_guard lock(state->mutex);
    if (state->done) {
      timer->expires_at(asio::steady_timer::time_point::min());
    } else {
      state->waiters.push_back(timer);
    }
    timer->async_wait(std::move(handler));
  };
  bool done = false;
  {
    std::lock_guard lock(state_->mutex);
    done = state_->done;
  }
  if (!done) {
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiation, token);
  }
  std::lock_guard lock(state_->mutex);
  if (!state_->done) co_return TaskOutcome{TaskOutcome::Kind::TimedOut, {}};
  if (state_->failure) co_return TaskOutcome{TaskOutcome::Kind::Failed, *state_->failure};
  co_return TaskOutcome{TaskOutcome::Kind::Completed, {}};
}

}  // namespace zv
