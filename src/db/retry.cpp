/*
 * Recognizes serialization failures by their SQLSTATE and waits a random time, bounded
 * exponentially, before the next run, reporting whether the wait ended undisturbed.
 */
#include "src/db/retry.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <random>

namespace zv::db {

bool is_serialization_failure(const DbError& error) {
  return error.kind() == DbError::Kind::Server && error.sqlstate() == "40001";
}

boost::asio::awaitable<bool> serialization_pause(int failed, const SerializationRetry& retry) {
  namespace asio = boost::asio;
  thread_local std::minstd_rand random{std::random_device{}()};
  // The clamp keeps the shift defined for extreme counts. With first = 10 ms, failed = 3 gives 2
  // doublings, a bound of 40 ms before the cap.
  const int doublings = std::clamp(failed - 1, 0, 20);
  const std::chrono::microseconds grown = retry.first * (std::int64_t{1} << doublings);
  const std::chrono::microseconds most = std::min(retry.longest, grown);
  // A negative bound would break the distribution's precondition, so it becomes zero.
  std::uniform_int_distribution<long long> pick(0, std::max<long long>(most.count(), 0));
  asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::microseconds(pick(random)));
  auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec && (co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none;
}

}  // namespace zv::db
