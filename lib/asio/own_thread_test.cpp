#include "lib/asio/own_thread.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <stdexcept>

namespace zv {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Work that ends when the test says so.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::function<int()> work(int value) {
    return [f = opened, value] {
      f.wait();
      return value;
    };
  }
};

TEST(OwnThread, AWaitGetsTheResultOrTheFailure) {
  asio::io_context io;
  OwnThread<int> seven([] { return 7; });
  auto got = asio::co_spawn(io, seven.wait(), asio::use_future);
  io.run();
  EXPECT_EQ(got.get(), 7);

  OwnThread<int> failing([]() -> int { throw std::runtime_error("broken"); });
  auto failed = asio::co_spawn(io, failing.wait_for(1h), asio::use_future);
  io.restart();
  io.run();
  EXPECT_THROW(failed.get(), std::runtime_error);
}

TEST(OwnThread, WorkThatOutlivesItsWaitFinishesLastAndPostsNothingToTheRuntime) {
  Gate gate;
  OwnThread<int> slow(gate.work(1));
  asio::io_context io;
  auto waited = asio::co_spawn(io, slow.wait_for(10ms), asio::use_future);
  io.run();  // ends with the wait, at its limit
  EXPECT_EQ(waited.get(), std::nullopt);
  EXPECT_FALSE(slow.finished());
  gate.open.set_value();
  slow.join();
  EXPECT_TRUE(slow.finished());
  io.restart();
  EXPECT_EQ(io.poll(), 0u) << "the work's end reached a runtime whose wait was over";
}

TEST(OwnThread, ARuntimeDestroyedWhileItsCoroutineWaitsIsNotPostedTo) {
  Gate gate;
  OwnThread<int> slow(gate.work(2));
  {
    asio::io_context io;
    asio::co_spawn(io, slow.wait(), [](std::exception_ptr, int) {});
    io.poll();  // the wait is hooked now; destroying the runtime destroys the coroutine
  }
  gate.open.set_value();
  slow.join();
  EXPECT_TRUE(slow.finished());

  // A wait that begins after the work ended completes at once.
  asio::io_context io;
  auto late = asio::co_spawn(io, slow.wait_for(1h), asio::use_future);
  io.run();
  EXPECT_EQ(late.get(), 2);
}

}  // namespace
}  // namespace zv
