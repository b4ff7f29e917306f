#include "lib/asio/task_handle.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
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

TaskHandle TaskHandle::spawn(asio::any_io_executor executor, asio::awaitable<void> task) {
  auto state = std::make_shared<State>();
  asio::co_spawn(executor, std::move(task), [state](std::exception_ptr ep) {
    std::vector<std::shared_ptr<asio::steady_timer>> waiters;
    {
      std::lock_guard lock(state->mutex);
      state->done = true;
      if (ep) state->failure = failure_text(ep);
      waiters.swap(state->waiters);
    }
    for (auto& w : waiters) asio::post(w->get_executor(), [w] { w->cancel(); });
  });
  return TaskHandle(std::move(state));
}

asio::awaitable<TaskOutcome> TaskHandle::wait_for(std::chrono::steady_clock::duration limit) const {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, limit);
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->done) state_->waiters.push_back(timer);
  }
  bool waited = false;
  {
    std::lock_guard lock(state_->mutex);
    waited = !state_->done;
  }
  if (waited) co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(state_->mutex);
  if (!state_->done) co_return TaskOutcome{TaskOutcome::Kind::TimedOut, {}};
  if (state_->failure) co_return TaskOutcome{TaskOutcome::Kind::Failed, *state_->failure};
  co_return TaskOutcome{TaskOutcome::Kind::Completed, {}};
}

}  // namespace zv
