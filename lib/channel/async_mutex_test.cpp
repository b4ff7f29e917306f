/*
 * Lets fifty coroutines contend for one AsyncMutex on an io_context run by three threads, and
 * counts how many are inside at once.
 */
#include "lib/channel/async_mutex.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using zv::channel::AsyncMutex;

// Each holder yields while it holds the lock; a second holder inside would break the count.
TEST(AsyncMutex, OneHolderAtATimeAcrossThreads) {
  asio::io_context io;
  AsyncMutex mutex;
  int inside = 0, max_inside = 0, done = 0;
  // Guards the counters separately, so a failing AsyncMutex shows as a count above one, not as a
  // data race on the counters.
  std::mutex counters;
  for (int i = 0; i < 50; ++i) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto guard = co_await mutex.lock();
      {
        std::lock_guard l(counters);
        max_inside = std::max(max_inside, ++inside);
      }
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      // Declared after guard and so destroyed before it: inside is already lowered when the next
      // holder gets in.
      std::lock_guard l(counters);
      --inside;
      ++done;
    }, asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, 50);
  EXPECT_EQ(max_inside, 1);
  EXPECT_FALSE(mutex.is_locked());
}

}  // namespace
