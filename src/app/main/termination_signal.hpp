#pragma once
// SIGTERM and SIGINT start the same orderly shutdown as end of input on a terminal, so a stop
// by a service manager drains the queued session writes instead of losing them.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "src/app/main/stdin_shutdown.hpp"

namespace zv::app {

// Waits for the first of the two signals, sends the shutdown once, then gives both signals
// back their default effect (a second one ends the process at once).
boost::asio::awaitable<void> termination_signal_handler(SendShutdown send);

}  // namespace zv::app
