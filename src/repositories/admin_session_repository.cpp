/*
 * Keeps admin sessions in the database and remembers confirmed ids in a cache. Both methods add an
 * id only after the database has confirmed it, so a failed query never leaves one behind.
 */
#include "src/repositories/admin_session_repository.hpp"

#include "lib/duration/duration.hpp"
#include "src/queries/queries.hpp"

#include <chrono>

namespace zv::repo {

AdminSessionCache::Options admin_session_cache_options(const config::AppConfig& config) {
  return AdminSessionCache::Options{
      .capacity = static_cast<std::size_t>(config.session_cache_config.admin_max_capacity),
      .time_to_live = duration::capped<std::chrono::minutes>(config.admin_area_config.session_timeout_minutes),
      .now = {},
  };
}

// The id is only a view, so the caller's text must live until the await is over.
boost::asio::awaitable<std::expected<void, AdminSessionRepositoryError>> AdminSessionRepository::insert_admin_session(
    std::string_view session_id) {
  auto conn = co_await pool_->get();
  if (!conn) co_return std::unexpected(AdminSessionRepositoryError::pool(std::move(conn.error())));
  auto inserted = co_await queries::insert_admin_session(*conn, session_id);
  if (!inserted) co_return std::unexpected(AdminSessionRepositoryError::database(std::move(inserted.error())));
  // Cached last: an id cached before a failed insert would pass as a session without having a row.
  cache_.insert(std::string(session_id), {});
  co_return std::expected<void, AdminSessionRepositoryError>{};
}

boost::asio::awaitable<std::expected<bool, AdminSessionRepositoryError>> AdminSessionRepository::admin_session_exists(
    std::string_view session_id) {
  std::string id(session_id);
  // A hit skips the table, so a row removed there still answers true until the entry lapses.
  if (cache_.get(id)) co_return true;
  auto conn = co_await pool_->get();
  if (!conn) co_return std::unexpected(AdminSessionRepositoryError::pool(std::move(conn.error())));
  auto row = co_await queries::admin_session_exists(*conn, session_id).one();
  if (!row) co_return std::unexpected(AdminSessionRepositoryError::database(std::move(row.error())));
  if (!row->value) co_return false;
  cache_.insert(std::move(id), {});
  co_return true;
}

}  // namespace zv::repo
