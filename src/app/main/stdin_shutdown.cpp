/*
 * Turns end of input on a descriptor into one shutdown signal. The blocking read loop runs on its
 * own thread, and the coroutine waits for its result without blocking the io_context. A read error
 * or invalid UTF-8 ends the handler without sending, so the process keeps running.
 */
#include "src/app/main/stdin_shutdown.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "lib/asio/own_thread.hpp"
#include "lib/log/log.hpp"
#include "lib/utf8/utf8.hpp"

namespace zv::app {

std::expected<void, std::string> read_lines_until_end(int fd) {
  constexpr std::size_t kBuffer = 8192;
  char buf[kBuffer];
  std::string line;
  // Checks a whole line, not a whole buffer, so a multi-byte character split between two reads is
  // not mistaken for invalid text.
  auto check_line = [&line]() -> std::expected<void, std::string> {
    if (!utf8::valid(line)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    line.clear();
    return {};
  };
  while (true) {
    ssize_t n = ::read(fd, buf, kBuffer);
    if (n < 0) {
      // A signal handler interrupted the read; that is not a failure of the input.
      if (errno == EINTR) continue;
      int err = errno;
      return std::unexpected(fmt::format("{} (os error {})", std::strerror(err), err));
    }
    // Text after the last newline is still unchecked at this point, so it is validated before
    // success is reported.
    if (n == 0) return line.empty() ? std::expected<void, std::string>{} : check_line();
    for (ssize_t i = 0; i < n; ++i) {
      line.push_back(buf[i]);
      if (buf[i] == '\n') {
        if (auto r = check_line(); !r) return r;
      }
    }
  }
}

boost::asio::awaitable<void> ctrl_d_shutdown_handler(SendShutdown send, int fd) {
  log::info("server", "Starting Ctrl+D handler");
  using Read = std::expected<void, std::string>;
  // Never joined: without an end of input the read lasts until the process ends.
  OwnThread<Read> reader([fd] { return read_lines_until_end(fd); });
  reader.detach();
  auto read = co_await reader.wait();
  if (!read) {
    log::error("server", "Error reading from stdin: {}", read.error());
    co_return;
  }
  log::info("server", "Ctrl+D received!");
  if (auto sent = send(); !sent) {
    log::error("server", "Failed to send shutdown signal: {}", sent.error());
  } else {
    log::info("server", "Shutdown signal sent successfully");
  }
}

}  // namespace zv::app
