#pragma once
// A bounded first-in-first-out queue with many senders and one receiver.
// Sending never waits: a full or closed queue hands the value back to the caller.
// The queue is closed for senders once the receiver is gone, and for the receiver once
// every sender is gone and the queue is empty.

#include "lib/channel/wait_list.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace zv::channel {

template <typename T>
struct TrySendError {
  enum class Kind { Full, Closed };
  Kind kind;
  T value;  // handed back untouched
  std::string_view text() const { return kind == Kind::Full ? "no available capacity" : "channel closed"; }
};

enum class TryReceiveError { Empty, Closed };

template <typename T>
class BoundedQueue {
  struct Core {
    std::mutex mutex;
    detail::WaitList wait_list;
    std::deque<T> items;
    std::size_t capacity = 0;
    std::size_t senders = 0;
    bool receiver_alive = true;
    bool ready_locked() const { return !items.empty() || senders == 0; }
  };

 public:
  class Receiver;

  class Sender {
   public:
    Sender(const Sender& other) : core_(other.core_) { attach(); }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender other) noexcept {
      std::swap(core_, other.core_);
      return *this;
    }
    ~Sender() { detach(); }

    std::expected<void, TrySendError<T>> try_send(T value) {
      std::vector<detail::Parked> woken;
      {
        std::lock_guard lock(core_->mutex);
        if (!core_->receiver_alive) {
          return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(value)});
        }
        if (core_->items.size() >= core_->capacity) {
          return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(value)});
        }
        core_->items.push_back(std::move(value));
        woken = core_->wait_list.take_all();
      }
      detail::wake(std::move(woken));
      return {};
    }

    bool is_closed() const {
      std::lock_guard lock(core_->mutex);
      return !core_->receiver_alive;
    }

   private:
    friend class BoundedQueue;
    explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) { attach(); }
    void attach() {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
    void detach() {
      if (!core_) return;
      std::vector<detail::Parked> woken;
      {
        std::lock_guard lock(core_->mutex);
        if (--core_->senders == 0) woken = core_->wait_list.take_all();
      }
      detail::wake(std::move(woken));
    }
    std::shared_ptr<Core> core_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        close();
        core_ = std::move(other.core_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    std::expected<T, TryReceiveError> try_receive() {
      std::lock_guard lock(core_->mutex);
      if (core_->items.empty()) {
        return std::unexpected(core_->senders == 0 ? TryReceiveError::Closed : TryReceiveError::Empty);
      }
      T value = std::move(core_->items.front());
      core_->items.pop_front();
      return value;
    }

    // Completes once an item is waiting or the queue is closed and empty; takes nothing.
    template <typename Token = boost::asio::use_awaitable_t<>>
    auto async_wait_ready(Token&& token = {}) {
      return detail::async_wait_ready(core_, std::forward<Token>(token));
    }

    // The next item, or nothing once every sender is gone and the queue is empty.
    boost::asio::awaitable<std::optional<T>> receive() {
      for (;;) {
        if (auto item = try_receive()) co_return std::move(*item);
        else if (item.error() == TryReceiveError::Closed) co_return std::nullopt;
        co_await async_wait_ready(boost::asio::use_awaitable);
      }
    }

    std::size_t size() const {
      std::lock_guard lock(core_->mutex);
      return core_->items.size();
    }

    // True when try_receive would not report Empty.
    bool ready() const {
      std::lock_guard lock(core_->mutex);
      return core_->ready_locked();
    }

   private:
    friend class BoundedQueue;
    explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    void close() {
      if (!core_) return;
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
    }
    std::shared_ptr<Core> core_;
  };

  // Capacity 0 is refused: a bounded queue needs room for at least one item.
  static std::pair<Sender, Receiver> create(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("a bounded queue needs room for at least one item");
    auto core = std::make_shared<Core>();
    core->capacity = capacity;
    Receiver receiver(core);
    Sender sender(std::move(core));
    return {std::move(sender), std::move(receiver)};
  }
};

}  // namespace zv::channel
