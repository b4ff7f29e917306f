/*
 * Checks that the shutdown wait completes both on a sent signal and on a closed channel, using the
 * captured log lines to tell the two apart.
 */
#include "src/app/main/shutdown_signal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "lib/log/log.hpp"

namespace zv::app {
namespace {
namespace asio = boost::asio;

TEST(ServerShutdownWait, SignalAndClosedChannelEachCompleteTheWait) {
  log::ScopedCapture capture("server=info");
  asio::io_context io;
  auto [sender, first] = channel::make_broadcast();
  auto server = asio::co_spawn(io, server_shutdown_wait("Server", sender.subscribe()), asio::use_future);
  auto app = asio::co_spawn(io, server_shutdown_wait("App server", std::move(first)), asio::use_future);
  // Posted after both coroutines, so the send happens inside run(). One waiter uses a fresh
  // subscription and the other the channel's first receiver; one send must release both.
  asio::post(io, [&sender] { ASSERT_TRUE(sender.send().has_value()); });
  io.run();
  server.get();
  app.get();

  auto [closing, receiver] = channel::make_broadcast();
  asio::io_context io2;
  auto orphan = asio::co_spawn(io2, server_shutdown_wait("Server", std::move(receiver)), asio::use_future);
  // The only sender moves into the handler and dies there, which closes the channel without a
  // signal having been sent.
  asio::post(io2, [s = std::move(closing)]() mutable { auto gone = std::move(s); });
  io2.run();
  orphan.get();

  auto lines = capture.sink().messages();
  const std::vector<std::string> expected_in_order = {
      "Server received shutdown signal, starting graceful shutdown",
      "App server received shutdown signal, starting graceful shutdown",
      "Server shutdown receiver error: channel closed"};
  for (const auto& want : expected_in_order) EXPECT_TRUE(capture.sink().contains(want)) << want;
  // Two, because "Server" waited once in each half; the "App server" line is a different whole
  // string and is not counted.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("Server waiting for shutdown signal")), 2);
}

}  // namespace
}  // namespace zv::app
