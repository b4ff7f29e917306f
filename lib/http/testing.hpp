#pragma once
// Running handlers and layers to completion in tests, without a server.

#include "lib/http/router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace zv::http::testing {

// Runs the awaitable on a fresh io_context and returns its result (exceptions rethrown).
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

inline Response call(const Handler& handler, Request& request) { return run(handler(request)); }
inline Response call(const Handler& handler, Request&& request) { return run(handler(request)); }

// A handler that answers 200 with `body`.
inline Handler text(std::string body) {
  return [body = std::move(body)](Request&) -> asio::awaitable<Response> { co_return text_response(Status::ok, body); };
}

}  // namespace zv::http::testing
