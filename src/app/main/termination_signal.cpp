/*
 * Waits for SIGTERM or SIGINT on the coroutine's executor and passes the first one on as a single
 * shutdown request.
 */
#include "src/app/main/termination_signal.hpp"

#include <csignal>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/log/log.hpp"

namespace zv::app {

boost::asio::awaitable<void> termination_signal_handler(SendShutdown send) {
  boost::asio::signal_set signals(co_await boost::asio::this_coro::executor, SIGTERM, SIGINT);
  boost::system::error_code ec;
  // Redirecting the error makes a cancelled wait end the coroutine quietly instead of throwing.
  const int number = co_await signals.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return;
  // Cleared before the send, so a second signal already has its default effect while the shutdown
  // is under way.
  signals.clear();
  log::info("server", "{} received!", number == SIGTERM ? "SIGTERM" : "SIGINT");
  if (auto sent = send(); !sent) {
    log::error("server", "Failed to send shutdown signal: {}", sent.error());
  } else {
    log::info("server", "Shutdown signal sent successfully");
  }
}

}  // namespace zv::app
