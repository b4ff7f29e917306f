/*
 * Finds, updates and inserts user rows with one pattern: borrow a connection, run one query, and
 * turn a failure into a pool error or a database error according to the step that failed. The
 * connection is held in the coroutine frame until the call ends. Since separate calls borrow
 * separately, a lookup followed by an insert is not one transaction.
 */
#include "src/repositories/user_repository.hpp"

namespace zv::repo {

// The view is not copied, so the caller must keep the text alive until the awaitable completes. An
// empty optional is success with no such user.
boost::asio::awaitable<std::expected<std::optional<queries::UserRow>, UserRepositoryError>>
UserRepository::get_user_by_provider_id(std::string_view provider_user_id) {
  auto conn = co_await pool_->get();
  if (!conn) co_return std::unexpected(UserRepositoryError::pool(std::move(conn.error())));
  auto row = co_await queries::get_user_by_provider_id(*conn, provider_user_id).opt();
  if (!row) co_return std::unexpected(UserRepositoryError::database(std::move(row.error())));
  co_return std::move(*row);
}

// Both arguments are references held across suspension, so they must outlive the awaited call.
boost::asio::awaitable<std::expected<std::uint64_t, UserRepositoryError>> UserRepository::update_user(
    const queries::UserFields& fields, const db::Uuid& id) {
  auto conn = co_await pool_->get();
  if (!conn) co_return std::unexpected(UserRepositoryError::pool(std::move(conn.error())));
  auto affected = co_await queries::update_user(*conn, fields, id);
  if (!affected) co_return std::unexpected(UserRepositoryError::database(std::move(affected.error())));
  co_return *affected;
}

boost::asio::awaitable<std::expected<std::uint64_t, UserRepositoryError>> UserRepository::insert_user(
    const db::Uuid& id, std::string_view provider_user_id, const queries::UserFields& fields) {
  auto conn = co_await pool_->get();
  if (!conn) co_return std::unexpected(UserRepositoryError::pool(std::move(conn.error())));
  auto affected = co_await queries::insert_user(*conn, id, provider_user_id, fields);
  if (!affected) co_return std::unexpected(UserRepositoryError::database(std::move(affected.error())));
  co_return *affected;
}

}  // namespace zv::repo
