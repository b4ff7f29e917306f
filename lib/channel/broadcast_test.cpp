/*
 * Checks which subscriptions see a signal, when lag is reported, and how closing and cancelling
 * end a wait. The expected numbers follow from two counters, the core's sent and the
 * subscription's next. Single-threaded cases step these by hand, while the waiting cases run
 * coroutines on an io_context.
 */
#include "lib/channel/broadcast.hpp"
#include "lib/channel/test_support.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace zv::channel;
using zv::channel::testing::run_coro;
namespace asio = boost::asio;
using Kind = TryReceiveBroadcastError::Kind;

TEST(Broadcast, SendFailsWithChannelClosedWhenNobodySubscribes) {
  auto [tx, first] = make_broadcast();
  { auto dropped = std::move(first); }
  auto sent = tx.send();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "channel closed");

  auto rx = tx.subscribe();
  ASSERT_TRUE(tx.send());
  // The result counts subscriptions, not unread signals: rx now has two unread, and the answer is
  // still 1.
  EXPECT_EQ(*tx.send(), 1u);
}

TEST(Broadcast, SubscriptionSeesOnlyLaterSignals) {
  auto [tx, early] = make_broadcast();
  ASSERT_TRUE(tx.send());
  // One signal has been sent: early still has next = 0, while late starts at next = 1 with nothing
  // unread.
  auto late = tx.subscribe();
  EXPECT_TRUE(early.try_receive());
  auto r = late.try_receive();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Empty);
}

TEST(Broadcast, FallingBehindReportsLagThenTheNewestSignal) {
  auto [tx, rx] = make_broadcast();
  ASSERT_TRUE(tx.send());
  ASSERT_TRUE(tx.send());
  ASSERT_TRUE(tx.send());
  // Three sent and none taken gives 3 - 0 - 1 = 2 missed; the third signal stays for the next
  // call.
  auto r = rx.try_receive();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Lagged);
  EXPECT_EQ(r.error().missed, 2u);
  EXPECT_TRUE(rx.try_receive());
  EXPECT_EQ(rx.try_receive().error().kind, Kind::Empty);

  ASSERT_TRUE(tx.send());
  ASSERT_TRUE(tx.send());
  // Now sent is 5 and next is 3, so receive reports 5 - 3 - 1 = 1 missed without waiting.
  auto lag = run_coro([&rx]() { return rx.receive(); });
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error().kind, ReceiveError::Kind::Lagged);
  EXPECT_EQ(lag.error().text(), "channel lagged by 1");
}

TEST(Broadcast, LastSenderGoneClosesAfterPendingSignal) {
  auto [tx, rx] = make_broadcast();
  ASSERT_TRUE(tx.send());
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rx.try_receive());
  auto r = run_coro([&rx]() { return rx.receive(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReceiveError::Kind::Closed);
  EXPECT_EQ(r.error().text(), "channel closed");
}

TEST(Broadcast, WaitingReceiversWakeOnSendFromAnotherThread) {
  auto [tx, a] = make_broadcast();
  auto b = tx.subscribe();
  asio::io_context io;
  // A plain int is enough: both coroutines run on this thread inside io.run(), and the sender
  // thread only posts their completions.
  int woke = 0;
  for (auto* rx : {&a, &b}) {
    asio::co_spawn(io, [rx, &woke]() -> asio::awaitable<void> {
      auto r = co_await rx->receive();
      if (r) ++woke;
    }, asio::detached);
  }
  std::thread sender([&tx] {
    // Gives both coroutines time to park; had the send come first, they would find it unread and
    // the count would still be 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)tx.send();
  });
  io.run();
  sender.join();
  EXPECT_EQ(woke, 2);
}

TEST(Broadcast, CancelledWaitLeavesTheSignalForTheNextReceive) {
  using namespace asio::experimental::awaitable_operators;
  auto [tx, rx] = make_broadcast();
  auto first = run_coro([&]() -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    auto which = co_await (rx.async_wait_ready() || timer.async_wait(asio::use_awaitable));
    co_return static_cast<int>(which.index());
  });
  EXPECT_EQ(first, 1);  // the timer won; the wait was cancelled
  ASSERT_TRUE(tx.send());
  // The cancelled wait left next at 0, so this one send is exactly one unread signal, neither
  // Empty nor Lagged.
  EXPECT_TRUE(rx.try_receive());
}

}  // namespace
