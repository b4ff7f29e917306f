#pragma once
// The graceful-shutdown wait of one server: completes on the shutdown signal or on a
// receive failure, after which the server stops accepting and finishes open connections.

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "lib/channel/broadcast.hpp"

namespace zv::app {

// `server_name` is "Server" or "App server". The subscription is taken by the caller, before
// anything can send, so no signal is missed between start-up steps.
boost::asio::awaitable<void> server_shutdown_wait(std::string_view server_name, channel::BroadcastReceiver receiver);

}  // namespace zv::app
