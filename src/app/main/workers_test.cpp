#include "src/app/main/workers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <stdexcept>

#include "lib/log/log.hpp"

namespace zv::app {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_then(std::chrono::milliseconds d, bool fail) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  if (fail) throw std::runtime_error("writer lost its connection");
}

// A worker that finished long ago, one that finishes inside the wait, one that fails, and
// one that outlives its wait: each gets its own line, in worker order.
TEST(WaitForWorkers, EachOutcomeIsReportedInOrder) {
  log::ScopedCapture capture("server=info");
  asio::io_context io;
  std::vector<WorkerHandle> workers{
      WorkerHandle::spawn(io.get_executor(), sleep_then(0ms, false)),
      WorkerHandle::spawn(io.get_executor(), sleep_then(20ms, false)),
      WorkerHandle::spawn(io.get_executor(), sleep_then(0ms, true)),
      WorkerHandle::spawn(io.get_executor(), sleep_then(10s, false)),
  };
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
        co_await t.async_wait(asio::use_awaitable);
        co_await wait_for_workers(workers, 200ms);
        io.stop();  // the dropped worker must not keep the test alive
      },
      asio::use_future);
  io.run();
  done.get();
  EXPECT_EQ(capture.sink().messages(),
            (std::vector<std::string>{"Worker 0 stopped gracefully", "Worker 1 stopped gracefully",
                                      "Worker 2 stopped with error: writer lost its connection",
                                      "Worker 3 did not stop within timeout, task will be dropped"}));
}

}  // namespace
}  // namespace zv::app
