#pragma once
// Runs blocking work (argon2, image codecs, stdin, a synchronous curl call, a flush) on the
// blocking pool and resumes the awaiting coroutine on its own executor.
//
// No coroutine lambda is involved: g++ 12 destroys a lambda temporary that appears inside a
// co_await expression twice, which corrupts whatever the lambda captured.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace zv {

namespace detail {

template <typename R>
using BlockingOutcome = std::pair<std::exception_ptr, std::optional<R>>;

template <typename F, typename R = std::invoke_result_t<F>>
auto post_blocking(boost::asio::thread_pool& pool, F work) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(BlockingOutcome<R>)>(
      [&pool](auto handler, F work) {
        boost::asio::post(pool, [handler = std::move(handler), work = std::move(work)]() mutable {
          BlockingOutcome<R> outcome;
          {
            // What the work captured is released here, before the caller resumes.
            F run = std::move(work);
            try {
              outcome.second.emplace(run());
            } catch (...) {
              outcome.first = std::current_exception();
            }
          }
          auto executor = boost::asio::get_associated_executor(handler);
          boost::asio::dispatch(executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
            std::move(handler)(std::move(outcome));
          });
        });
      },
      boost::asio::use_awaitable, std::move(work));
}

}  // namespace detail

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(boost::asio::thread_pool& pool, F work) {
  static_assert(!std::is_void_v<std::invoke_result_t<F>>, "blocking work returns its result");
  auto outcome = co_await detail::post_blocking(pool, std::move(work));
  if (outcome.first) std::rethrow_exception(outcome.first);
  co_return std::move(*outcome.second);
}

}  // namespace zv
