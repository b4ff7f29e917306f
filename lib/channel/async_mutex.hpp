#pragma once
// A mutex for coroutines: waiting for it suspends the coroutine, never the thread.

#include "lib/channel/wait_list.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>

namespace zv::channel {

class AsyncMutex {
  struct Core {
    std::mutex mutex;
    detail::WaitList wait_list;
    bool locked = false;
    bool ready_locked() const { return !locked; }
  };

 public:
  // Unlocks when it goes out of scope.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : core_(std::move(other.core_)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!core_) return;
      std::vector<detail::Parked> woken;
      {
        std::lock_guard lock(core_->mutex);
        core_->locked = false;
        woken = core_->wait_list.take_all();
      }
      detail::wake(std::move(woken));
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  AsyncMutex() : core_(std::make_shared<Core>()) {}

  boost::asio::awaitable<Guard> lock() {
    for (;;) {
      {
        std::lock_guard lock(core_->mutex);
        if (!core_->locked) {
          core_->locked = true;
          co_return Guard(core_);
        }
      }
      // Every waiter wakes on unlock and one of them wins; the others wait again.
      co_await detail::async_wait_ready(core_, boost::asio::use_awaitable);
    }
  }

  bool is_locked() const {
    std::lock_guard lock(core_->mutex);
    return core_->locked;
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace zv::channel
