#pragma once
// A broadcast of payload-free signals with room for one unread signal per subscription.
// A subscription sees only signals sent after it was taken; one that falls behind gets a
// "lagged" report instead of the missed signals. Sending fails when no subscription exists.

#include "lib/channel/wait_list.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zv::channel {

struct SendError {
  std::string text() const { return "channel closed"; }
};

struct ReceiveError {
  enum class Kind { Closed, Lagged };
  Kind kind;
  std::uint64_t missed = 0;  // for Lagged
  std::string text() const;  // "channel closed", "channel lagged by {}"
};

struct TryReceiveBroadcastError {
  enum class Kind { Empty, Closed, Lagged };
  Kind kind;
  std::uint64_t missed = 0;
};

namespace detail {
struct BroadcastCore;
// One subscription's state; it lives on the heap so a pending wait survives moving the receiver.
struct SubscriptionState {
  std::shared_ptr<BroadcastCore> core;
  std::mutex& mutex;  // the core's
  WaitList wait_list;
  std::uint64_t next = 0;  // sequence number of the next signal this subscription expects
  bool ready_locked() const;
};
}  // namespace detail

class BroadcastReceiver;

class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other);
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept;
  ~BroadcastSender();

  // The number of subscriptions that will see the signal.
  std::expected<std::size_t, SendError> send() const;
  BroadcastReceiver subscribe() const;
  std::size_t receiver_count() const;

 private:
  friend std::pair<BroadcastSender, BroadcastReceiver> make_broadcast();
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore> core);
  std::shared_ptr<detail::BroadcastCore> core_;
};

class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver();

  std::expected<void, TryReceiveBroadcastError> try_receive();
  // True when try_receive would not report Empty.
  bool ready() const;

  // Completes once try_receive would not report Empty; takes nothing.
  template <typename Token = boost::asio::use_awaitable_t<>>
  auto async_wait_ready(Token&& token = {}) {
    return detail::async_wait_ready(state_, std::forward<Token>(token));
  }

  // The next signal, or why there is none.
  boost::asio::awaitable<std::expected<void, ReceiveError>> receive();

 private:
  friend class BroadcastSender;
  friend std::pair<BroadcastSender, BroadcastReceiver> make_broadcast();
  explicit BroadcastReceiver(std::shared_ptr<detail::SubscriptionState> state);
  void release();
  std::shared_ptr<detail::SubscriptionState> state_;
};

// A broadcast with its first subscription; callers that only send drop that one.
std::pair<BroadcastSender, BroadcastReceiver> make_broadcast();

}  // namespace zv::channel
