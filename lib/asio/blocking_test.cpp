#include "lib/asio/blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace zv {
namespace {
namespace asio = boost::asio;

// Captures with destructors (a string, a shared_ptr) must survive the trip and be released
// once; the work must run off the io thread and the coroutine resume on it.
TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCaller) {
  asio::io_context io;
  asio::thread_pool pool(2);
  auto owner = std::make_shared<int>(7);
  std::string text(100, 'x');
  auto io_thread = std::this_thread::get_id();
  std::thread::id work_thread, resumed_thread;
  auto f = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::string> {
        auto work = [owner, text, &work_thread] {
          work_thread = std::this_thread::get_id();
          return text + std::to_string(*owner);
        };
        auto r = co_await run_blocking(pool, std::move(work));
        resumed_thread = std::this_thread::get_id();
        co_return r;
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(f.get(), std::string(100, 'x') + "7");
  EXPECT_NE(work_thread, io_thread);
  EXPECT_EQ(resumed_thread, io_thread);
  EXPECT_EQ(owner.use_count(), 1);
}

TEST(RunBlocking, ExceptionsReachTheAwaiter) {
  asio::io_context io;
  asio::thread_pool pool(1);
  auto f = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<int> {
        auto work = []() -> int { throw std::runtime_error("codec failed"); };
        co_return co_await run_blocking(pool, work);
      },
      asio::use_future);
  io.run();
  EXPECT_THROW(f.get(), std::runtime_error);
}

}  // namespace
}  // namespace zv
