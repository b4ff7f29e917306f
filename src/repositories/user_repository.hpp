#pragma once
// The "user" rows that the sign-in synchronisation finds, touches and inserts. Each call
// borrows its own pooled connection.

#include "src/db/pool.hpp"
#include "src/queries/queries.hpp"
#include "src/repositories/repository_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace zv::repo {

class UserRepository {
 public:
  explicit UserRepository(db::PoolPtr pool) : pool_(std::move(pool)) {}

  // At most one row; a second row with the same provider id is a DatabaseError.
  boost::asio::awaitable<std::expected<std::optional<queries::UserRow>, UserRepositoryError>>
  get_user_by_provider_id(std::string_view provider_user_id);
  // Affected rows (0 when no row has that id).
  boost::asio::awaitable<std::expected<std::uint64_t, UserRepositoryError>> update_user(
      const queries::UserFields& fields, const db::Uuid& id);
  boost::asio::awaitable<std::expected<std::uint64_t, UserRepositoryError>> insert_user(
      const db::Uuid& id, std::string_view provider_user_id, const queries::UserFields& fields);

 private:
  db::PoolPtr pool_;
};

}  // namespace zv::repo
