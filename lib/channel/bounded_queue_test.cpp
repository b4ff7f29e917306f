/*
 * Checks a bounded queue of strings: order and refusal when full, closing from either end,
 * competing producers and a cancelled wait. Plain cases call try_send and try_receive directly,
 * and those that await run a coroutine to its end with run_coro. An end of the queue is dropped by
 * moving it into a block-scoped variable, whose destructor does the closing.
 */
#include "lib/channel/bounded_queue.hpp"
#include "lib/channel/test_support.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace zv::channel;
using zv::channel::testing::run_coro;
namespace asio = boost::asio;
using Queue = BoundedQueue<std::string>;

TEST(BoundedQueue, FullQueueHandsTheValueBackAndKeepsOrder) {
  auto [tx, rx] = Queue::create(2);
  ASSERT_TRUE(tx.try_send("a"));
  ASSERT_TRUE(tx.try_send("b"));
  auto full = tx.try_send("c");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, TrySendError<std::string>::Kind::Full);
  EXPECT_EQ(full.error().value, "c");
  EXPECT_EQ(full.error().text(), "no available capacity");
  // Taking one item frees a slot, so the value refused above now fits behind "b".
  EXPECT_EQ(*rx.try_receive(), "a");
  ASSERT_TRUE(tx.try_send("c"));
  EXPECT_EQ(*rx.try_receive(), "b");
  EXPECT_EQ(*rx.try_receive(), "c");
  EXPECT_EQ(rx.try_receive().error(), TryReceiveError::Empty);
}

TEST(BoundedQueue, GoneReceiverClosesTheQueueForEverySender) {
  auto [tx, rx] = Queue::create(4);
  auto other = tx;
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto r = other.try_send("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TrySendError<std::string>::Kind::Closed);
  EXPECT_EQ(r.error().value, "x");
  EXPECT_EQ(r.error().text(), "channel closed");
}

TEST(BoundedQueue, ReceiverDrainsWhatIsLeftAfterTheLastSenderGoes) {
  auto [tx, rx] = Queue::create(4);
  ASSERT_TRUE(tx.try_send("a"));
  auto copy = tx;
  { auto gone = std::move(tx); }
  // Dropping the first sender leaves the count at 1, so the copy can still send; only its own end
  // brings the count to 0.
  ASSERT_TRUE(copy.try_send("b"));
  { auto gone = std::move(copy); }
  auto got = run_coro([&rx]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto item = co_await rx.receive()) out.push_back(*item);
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rx.try_receive().error(), TryReceiveError::Closed);
}

TEST(BoundedQueue, ConcurrentProducersLoseNothingAndKeepTheirOwnOrder) {
  constexpr int kProducers = 4, kEach = 500;
  auto [tx, rx] = Queue::create(8);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each thread owns a counted sender, so once tx is dropped below, the last thread to finish
    // closes the queue and ends the receive loop.
    producers.emplace_back([p, sender = tx]() mutable {
      // i moves on only after an accepted send, so a refused number is built again and retried,
      // not skipped.
      for (int i = 0; i < kEach;) {
        if (sender.try_send(std::to_string(p) + ":" + std::to_string(i))) ++i;
        else std::this_thread::yield();
      }
    });
  }
  { auto gone = std::move(tx); }
  auto last = run_coro([&rx]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> next(kProducers, 0);
    while (auto item = co_await rx.receive()) {
      const auto colon = item->find(':');
      const int p = std::stoi(item->substr(0, colon));
      if (std::stoi(item->substr(colon + 1)) != next[p]) co_return std::vector<int>{};  // out of order
      ++next[p];
    }
    co_return next;
  }, 2);
  for (auto& t : producers) t.join();
  EXPECT_EQ(last, std::vector<int>(kProducers, kEach));
}

TEST(BoundedQueue, CancelledWaitTakesNothing) {
  using namespace asio::experimental::awaitable_operators;
  auto [tx, rx] = Queue::create(1);
  auto which = run_coro([&]() -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    // Nothing is sent, so the timer finishes first and gives index 1; the || operator then cancels
    // the wait.
    auto w = co_await (rx.async_wait_ready() || timer.async_wait(asio::use_awaitable));
    co_return static_cast<int>(w.index());
  });
  EXPECT_EQ(which, 1);
  ASSERT_TRUE(tx.try_send("kept"));
  EXPECT_EQ(*rx.try_receive(), "kept");
}

// With no room, the size check 0 >= 0 would make try_send report Full on an empty queue.
TEST(BoundedQueue, CapacityZeroIsRefused) { EXPECT_THROW(Queue::create(0), std::invalid_argument); }

}  // namespace
