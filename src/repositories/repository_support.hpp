#pragma once
// The two steps every repository operation shares: borrow a pooled connection, run a statement.
// The location defaults to the caller's line, so each step reports where it was raised.

#include "src/db/pool.hpp"
#include "src/repositories/repository_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>

namespace zv::repo {

template <typename E>
boost::asio::awaitable<std::expected<db::PooledConnection, E>> borrow(db::Pool& pool, Loc l = Loc::current()) {
  auto conn = co_await pool.get();
  if (!conn) co_return std::unexpected(E::pool(std::move(conn.error()), l));
  co_return std::move(*conn);
}

// A statement's result with its database error wrapped as the repository's DatabaseError.
template <typename E, typename T>
std::expected<T, E> checked(std::expected<T, db::DbError> result, Loc l = Loc::current()) {
  if (!result) return std::unexpected(E::database(std::move(result.error()), l));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*result);
}

// For statements whose affected-row count nobody looks at.
template <typename E>
std::expected<void, E> done(std::expected<std::uint64_t, db::DbError> result, Loc l = Loc::current()) {
  if (!result) return std::unexpected(E::database(std::move(result.error()), l));
  return {};
}

}  // namespace zv::repo
