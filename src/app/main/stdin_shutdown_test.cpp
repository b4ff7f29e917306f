/*
 * Drives the end-of-input handler through pipes in place of a terminal and judges it by the number
 * of sends and the captured log lines. The cases cover a normal end, a failed send, invalid text,
 * a reader that stays blocked, and a bad descriptor.
 */
#include "src/app/main/stdin_shutdown.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "lib/asio/blocking.hpp"
#include "lib/log/log.hpp"

namespace zv::app {
namespace {

// Writes the input into a pipe and closes it, so the reader sees end of input after it.
int pipe_with(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Nothing reads yet, so the input must fit into the pipe's own buffer or this write would block.
  EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  return fds[0];
}

// Returns the log lines of one complete handler run. run() comes back once the handler has
// finished, so the lines are final when they are collected.
std::vector<std::string> run_handler(const std::string& input, SendShutdown send) {
  log::ScopedCapture capture;
  boost::asio::io_context io;
  int fd = pipe_with(input);
  auto done = boost::asio::co_spawn(io, ctrl_d_shutdown_handler(std::move(send), fd), boost::asio::use_future);
  io.run();
  done.get();
  ::close(fd);
  return capture.sink().messages();
}

TEST(CtrlDHandler, EndOfInputSendsOnceAfterDiscardingLines) {
  int sends = 0;
  // An empty line and a last line without a newline are both ordinary input: neither ends the
  // reading early or counts as an error.
  auto lines = run_handler("first\n\nlast without newline", [&] {
    ++sends;
    return std::expected<void, std::string>{};
  });
  EXPECT_EQ(sends, 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"Starting Ctrl+D handler", "Ctrl+D received!",
                                             "Shutdown signal sent successfully"}));
}

TEST(CtrlDHandler, SendWithoutSubscribersIsLogged) {
  // Empty input is an immediate end of input, so the handler goes straight to the send, whose
  // failure must appear as the last line.
  auto lines = run_handler("", [] { return std::expected<void, std::string>(std::unexpected("channel closed")); });
  EXPECT_EQ(lines.back(), "Failed to send shutdown signal: channel closed");
}

TEST(CtrlDHandler, InvalidUtf8EndsTheHandlerWithoutSending) {
  int sends = 0;
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8. The first line passes, and the second
  // ends the reading with an error before end of input is reached.
  auto lines = run_handler("ok\n\xff\xfe\n", [&] {
    ++sends;
    return std::expected<void, std::string>{};
  });
  EXPECT_EQ(sends, 0);
  EXPECT_EQ(lines.back(), "Error reading from stdin: stream did not contain valid UTF-8");
}

TEST(CtrlDHandler, TheWaitingReaderHoldsNoThreadOfTheBlockingPool) {
  log::ScopedCapture capture;
  boost::asio::io_context io;
  // With a single thread, a reader placed on this pool would leave none for the other work.
  boost::asio::thread_pool blocking(1);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int sends = 0;
  auto handler = boost::asio::co_spawn(io, ctrl_d_shutdown_handler([&] {
    ++sends;
    return std::expected<void, std::string>{};
  }, fds[0]), boost::asio::use_future);
  // The input stays open: blocking work still gets the pool's only thread.
  auto work = boost::asio::co_spawn(io, run_blocking(blocking, [] { return 42; }), boost::asio::use_future);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Plain run() would not return here, because the open pipe keeps the handler pending. Short
  // slices of 50 ms let the loop notice the finished work, and the 10 s cap turns a hang into a
  // failure.
  while (work.wait_for(std::chrono::seconds(0)) != std::future_status::ready && std::chrono::steady_clock::now() < give_up)
    io.run_one_for(std::chrono::milliseconds(50));
  ASSERT_EQ(work.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the reader holds the pool's thread";
  EXPECT_EQ(work.get(), 42);
  EXPECT_EQ(sends, 0);
  ::close(fds[1]);
  // With the write end closed the reader sees end of input, so the handler can send and run() can
  // return.
  io.run();
  handler.get();
  EXPECT_EQ(sends, 1);
  ::close(fds[0]);
  blocking.join();
}

TEST(ReadLines, ClosedDescriptorReportsTheOsError) {
  // No descriptor is ever negative, so read() fails at once with EBADF, which is 9 on Linux.
  auto r = read_lines_until_end(-1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace zv::app
