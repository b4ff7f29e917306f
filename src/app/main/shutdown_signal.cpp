/*
 * Suspends a server's coroutine until its subscription yields a signal or an error. Both outcomes
 * return normally and differ only in the log line, so the caller goes on to stop the server either
 * way.
 */
#include "src/app/main/shutdown_signal.hpp"

#include "lib/log/log.hpp"

namespace zv::app {

boost::asio::awaitable<void> server_shutdown_wait(std::string_view server_name, channel::BroadcastReceiver receiver) {
  log::info("server", "{} waiting for shutdown signal", server_name);
  auto got = co_await receiver.receive();
  if (got) {
    log::info("server", "{} received shutdown signal, starting graceful shutdown", server_name);
  } else {
    log::error("server", "{} shutdown receiver error: {}", server_name, got.error().text());
  }
}

}  // namespace zv::app
