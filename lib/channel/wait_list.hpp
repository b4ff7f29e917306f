#pragma once
// Waiters parked on a channel until it becomes ready. A wait consumes nothing, so a wait that
// is cancelled (for example the losing side of a select) can never swallow a message.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <list>
#include <optional>
#include <vector>

namespace zv::channel::detail {

using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// A parked waiter: its handler and the executor it resumes on (kept in its concrete form's
// I/O-executor wrapper, because the type-erased handler's own executor cannot be told to post).
struct Parked {
  WaitHandler handler;
  boost::asio::any_io_executor executor;
};

// Always posted, never run inline: the caller may hold locks.
inline void complete(Parked parked, boost::system::error_code ec) {
  boost::asio::post(parked.executor, [h = std::move(parked.handler), ec]() mutable { std::move(h)(ec); });
}

// Owned by a channel's shared core; every member is guarded by the core's mutex, which the
// caller holds (the `lock` arguments make that visible).
class WaitList {
 public:
  std::uint64_t add(Parked parked) {
    const auto id = next_id_++;
    waiters_.push_back({id, std::move(parked)});
    return id;
  }
  // The handler of a waiter that is still parked, for the caller to complete after unlocking.
  std::optional<Parked> take(std::uint64_t id) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        std::optional<Parked> parked(std::move(it->parked));
        waiters_.erase(it);
        return parked;
      }
    }
    return std::nullopt;
  }
  std::vector<Parked> take_all() {
    std::vector<Parked> out;
    out.reserve(waiters_.size());
    for (auto& w : waiters_) out.push_back(std::move(w.parked));
    waiters_.clear();
    return out;
  }

 private:
  struct Waiter {
    std::uint64_t id;
    Parked parked;
  };
  std::uint64_t next_id_ = 1;
  // A list: any_completion_handler's move assignment is unreliable in this Boost, so waiters are
  // never shifted around.
  std::list<Waiter> waiters_;
};

inline void wake(std::vector<Parked> parked) {
  for (auto& p : parked) complete(std::move(p), {});
}

// Changes the channel's state under its lock, then wakes every waiter to look again.
template <typename Core, typename Change>
void change_and_wake_all(Core& core, Change change) {
  std::vector<Parked> woken;
  {
    std::lock_guard lock(core.mutex);
    change();
    woken = core.wait_list.take_all();
  }
  wake(std::move(woken));
}

// Completes when `ready()` holds; it is called with `core->mutex` held, and `core` has a
// `mutex` and a `wait_list`. Cancellation through the handler's slot completes the wait with
// operation_aborted.
template <typename Core, typename Ready, typename Token>
auto async_wait_until(std::shared_ptr<Core> core, Ready ready, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<Core> core, Ready ready) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
        Parked parked{WaitHandler(std::move(handler)), std::move(executor)};
        std::unique_lock lock(core->mutex);
        if (ready()) {
          lock.unlock();
          complete(std::move(parked), {});
          return;
        }
        const auto id = core->wait_list.add(std::move(parked));
        // Assigned under the lock: no wake-up can complete the handler (and let its owner
        // reuse the slot) before the assignment is done.
        if (slot.is_connected()) {
          // The slot may outlive the wait; a late signal finds no waiter and does nothing.
          slot.assign([weak = std::weak_ptr<Core>(core), id](boost::asio::cancellation_type) {
            auto c = weak.lock();
            if (!c) return;
            auto parked = [&] {
              std::lock_guard g(c->mutex);
              return c->wait_list.take(id);
            }();
            if (parked) complete(std::move(*parked), boost::asio::error::operation_aborted);
          });
        }
      },
      token, std::move(core), std::move(ready));
}

// Completes when `core->ready_locked()` holds.
template <typename Core, typename Token>
auto async_wait_ready(std::shared_ptr<Core> core, Token&& token) {
  Core* raw = core.get();
  return async_wait_until(std::move(core), [raw] { return raw->ready_locked(); }, std::forward<Token>(token));
}

}  // namespace zv::channel::detail
