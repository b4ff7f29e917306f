#pragma once
// A counting semaphore for coroutines: waiting for a permit suspends the coroutine, never the
// thread. Bounds how many of some costly thing (a decoded picture) exist at once.

#include "lib/channel/wait_list.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace zv::channel {

class AsyncSemaphore {
  struct Core {
    std::mutex mutex;
    detail::WaitList wait_list;
    std::size_t available = 0;
    bool ready_locked() const { return available > 0; }
  };

 public:
  // Gives its permit back when it goes out of scope.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : core_(std::move(other.core_)) {}
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (core_) detail::change_and_wake_all(*core_, [&] { ++core_->available; });
    }

   private:
    friend class AsyncSemaphore;
    explicit Permit(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  explicit AsyncSemaphore(std::size_t permits) : core_(std::make_shared<Core>()) {
    if (permits == 0) throw std::invalid_argument("a semaphore needs at least one permit");
    core_->available = permits;
  }

  boost::asio::awaitable<Permit> acquire() {
    for (;;) {
      {
        std::lock_guard lock(core_->mutex);
        if (core_->available > 0) {
          --core_->available;
          co_return Permit(core_);
        }
      }
      // Every waiter wakes when a permit returns and one of them takes it; the others wait again.
      co_await detail::async_wait_ready(core_, boost::asio::use_awaitable);
    }
  }

  std::size_t available() const {
    std::lock_guard lock(core_->mutex);
    return core_->available;
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace zv::channel
