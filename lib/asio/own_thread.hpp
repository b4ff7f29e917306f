#pragma once
// Work on a thread of its own (a read that may block for the whole run, the flush at exit),
// awaited by coroutines. The ends are ordered: a wait that ends (its limit passed, or its
// coroutine was destroyed with the runtime) unhooks itself under the lock, so the thread never
// posts to a runtime that may be gone; the owner ends the thread last, by join() after the
// runtime has stopped, or lets it run to the process's end with detach().

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zv {

template <typename R>
class OwnThread {
 public:
  // Starts the work at once; std::system_error when no thread can be started.
  explicit OwnThread(std::function<R()> work) : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, work = std::move(work)]() mutable {
      std::optional<R> result;
      std::exception_ptr failure;
      try {
        result.emplace(work());
      } catch (...) {
        failure = std::current_exception();
      }
      work = nullptr;  // what it captured goes before anyone is told
      std::lock_guard lock(state->mutex);
      state->done = true;
      state->result = std::move(result);
      state->failure = failure;
      // Only waits still hooked are woken; their runtimes are alive while they wait.
      for (auto& timer : state->waiters) {
        boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
      }
      state->waiters.clear();
    });
  }
  OwnThread(const OwnThread&) = delete;
  OwnThread& operator=(const OwnThread&) = delete;
  // An owner that neither joined nor detached waits for the work here.
  ~OwnThread() {
    if (thread_.joinable()) thread_.join();
  }

  // The work's result, or nullopt when the limit passed first (the work goes on). A failure of
  // the work is rethrown.
  boost::asio::awaitable<std::optional<R>> wait_for(std::chrono::steady_clock::duration limit) const {
    const auto now = std::chrono::steady_clock::now();
    const auto until = limit >= std::chrono::steady_clock::time_point::max() - now
                           ? std::chrono::steady_clock::time_point::max()
                           : now + limit;
    auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor, until);
    struct Hook {
      std::shared_ptr<State> state;
      std::shared_ptr<boost::asio::steady_timer> timer;
      bool hooked = false;
      ~Hook() {
        if (!hooked) return;
        std::lock_guard lock(state->mutex);
        std::erase(state->waiters, timer);
      }
    } hook{state_, timer};
    // The wait starts under the lock: the work's end either comes before it (and is seen
    // here) or finds the timer hooked and posts its cancel after the wait began. A named
    // initiation: g++ 12 may destroy a temporary in a co_await expression twice.
    auto initiation = [&hook](auto handler) {
      std::lock_guard lock(hook.state->mutex);
      if (hook.state->done) {
        hook.timer->expires_at(boost::asio::steady_timer::time_point::min());
      } else {
        hook.state->waiters.push_back(hook.timer);
        hook.hooked = true;
      }
      hook.timer->async_wait(std::move(handler));
    };
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiation, token);
    std::lock_guard lock(state_->mutex);
    if (hook.hooked) {
      std::erase(state_->waiters, timer);
      hook.hooked = false;
    }
    if (!state_->done) co_return std::nullopt;
    if (state_->failure) std::rethrow_exception(state_->failure);
    co_return state_->result;
  }

  // Waits as long as the work takes.
  boost::asio::awaitable<R> wait() const {
    auto result = co_await wait_for(std::chrono::steady_clock::duration::max());
    co_return std::move(*result);
  }

  bool finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // For work that may block until the process ends (a read of standard input).
  void detach() { thread_.detach(); }

 private:
  struct State {
    std::mutex mutex;
    bool done = false;
    std::optional<R> result;
    std::exception_ptr failure;
    std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace zv
