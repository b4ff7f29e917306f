/*
 * Checks AsyncSemaphore under contention and under cancellation. The first test counts the
 * coroutines that hold one of three permits at once; the second cancels a coroutine that waits for
 * the only permit and checks that the count of permits comes out whole.
 */
#include "lib/channel/async_semaphore.hpp"
#include "lib/channel/test_support.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using zv::channel::AsyncSemaphore;

// Holders yield several times while they hold a permit; more than three inside would break the count.
TEST(AsyncSemaphore, NoMoreHoldersThanPermitsAcrossThreads) {
  asio::io_context io;
  AsyncSemaphore semaphore(3);
  int inside = 0, max_inside = 0, done = 0;
  std::mutex counters;
  for (int i = 0; i < 60; ++i) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto permit = co_await semaphore.acquire();
      {
        std::lock_guard l(counters);
        max_inside = std::max(max_inside, ++inside);
      }
      // Each post suspends the coroutine with its permit held, giving others the chance to try to
      // enter.
      for (int k = 0; k < 3; ++k) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      std::lock_guard l(counters);
      --inside;
      ++done;
    }, asio::detached);
  }
  zv::channel::testing::run_on_threads(io, 4);
  EXPECT_EQ(done, 60);
  // Equality also fails if fewer than three were ever let in together.
  EXPECT_EQ(max_inside, 3);
  EXPECT_EQ(semaphore.available(), 3u);
}

// A waiter that is cancelled (its request went away) leaves the permits as they were.
TEST(AsyncSemaphore, CancelledWaiterTakesNoPermit) {
  asio::io_context io;
  AsyncSemaphore semaphore(1);
  bool second_ran = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto held = co_await semaphore.acquire();
    // Keeps the only permit taken for 20 ms, so the second coroutine has to wait and the cancel
    // finds it waiting.
    asio::steady_timer timer(io, std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }, asio::detached);
  asio::cancellation_signal cancel;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto p = co_await semaphore.acquire();
    second_ran = true;
  }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  // The nested post puts the cancel behind handlers already queued, so both coroutines have
  // started by then. Terminal is the type that a co_spawn coroutine reacts to by default.
  asio::post(io, [&] { asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); }); });
  io.run();
  // The cancelled acquire ends by an exception, which skips the assignment and is dropped by
  // detached.
  EXPECT_FALSE(second_ran);
  EXPECT_EQ(semaphore.available(), 1u);
}

}  // namespace
