#pragma once
// End of input on the operator's terminal is the one trigger of an orderly shutdown.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>

namespace zv::app {

// Sends the shutdown signal; the error is the channel's text ("channel closed").
using SendShutdown = std::function<std::expected<void, std::string>()>;

// Reads fd line by line through an 8192-byte buffer, discarding every line, until end of
// input. The error is the read failure's text; a line that is not UTF-8 is a failure too.
std::expected<void, std::string> read_lines_until_end(int fd);

// The background task: logs, reads on a thread of its own (the read may last the whole run, so
// it must not hold a thread of the blocking pool), and at end of input sends once.
boost::asio::awaitable<void> ctrl_d_shutdown_handler(SendShutdown send, int fd = 0);

}  // namespace zv::app
