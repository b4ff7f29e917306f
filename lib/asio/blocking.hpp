#pragma once
// Runs blocking work (argon2, image codecs, stdin, a synchronous curl call, a flush) on the
// blocking pool and resumes the awaiting coroutine on its own executor.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace zv {

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(boost::asio::thread_pool& pool, F work) {
  using R = std::invoke_result_t<F>;
  co_return co_await boost::asio::co_spawn(
      pool.get_executor(), [w = std::move(work)]() mutable -> boost::asio::awaitable<R> { co_return w(); },
      boost::asio::use_awaitable);
}

}  // namespace zv
