#pragma once
// Transactions the database asks to run again. Under SERIALIZABLE (CockroachDB runs every
// transaction so) a conflicting transaction fails with SQLSTATE 40001 and had no effect, so
// running it again is safe and is what the database expects of its clients. A single
// statement outside a transaction is retried by QueryClient itself; a transaction, whose
// statements cannot be replayed one by one, is run again whole by `retry_serialization`.

#include "src/db/client.hpp"
#include "src/db/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

namespace zv::db {

// SQLSTATE 40001 ("could not serialize access", CockroachDB's "restart transaction").
bool is_serialization_failure(const DbError& error);

// A random pause before run `failed + 1`: up to `first` doubled per earlier failure, capped.
// Random, so two transactions that collided do not collide again in step.
// False when the pause was cut short (the caller is being cancelled).
boost::asio::awaitable<bool> serialization_pause(int failed, const SerializationRetry& retry);

// Runs `body(conn)` (which opens its transaction on `conn`, and commits or drops it) again
// while it failed because the database refused to serialize it: a 40001 was seen on the
// connection during that run. Any other outcome, success or error, is returned as it is, and
// so is the last run's failure once the attempts are spent. The pool's retry settings apply
// unless others are given.
template <typename Body>
auto retry_serialization(PooledConnection& conn, Body body, std::optional<SerializationRetry> given = std::nullopt)
    -> std::invoke_result_t<Body&, PooledConnection&> {
  const SerializationRetry retry = given.value_or(conn.serialization_retry());
  for (int run = 1;; ++run) {
    const auto before = conn.serialization_failures();
    auto result = co_await body(conn);
    if (result || conn.serialization_failures() == before || run >= retry.attempts || conn.is_broken())
      co_return result;
    const bool paused = co_await serialization_pause(run, retry);
    if (!paused) co_return result;
  }
}

}  // namespace zv::db
