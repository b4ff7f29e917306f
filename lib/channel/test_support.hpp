#pragma once
// Runs a coroutine to completion on a private io_context (optionally with several threads),
// or an io_context on several threads.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>
#include <utility>
#include <vector>

namespace zv::channel::testing {

template <typename F>
auto run_coro(F&& make, int threads = 1) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::forward<F>(make)(), boost::asio::use_future);
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : extra) t.join();
  return future.get();
}

// Runs the io_context on `threads` threads until it is out of work.
inline void run_on_threads(boost::asio::io_context& io, int threads) {
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i) running.emplace_back([&io] { io.run(); });
  for (auto& t : running) t.join();
}

}  // namespace zv::channel::testing
