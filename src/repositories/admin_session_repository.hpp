#pragma once
// Admin sessions: the admin_sessions table is the authority, the in-memory cache only
// remembers ids recently found there so that a guarded request usually costs no query.

#include "lib/ttl_cache/ttl_cache.hpp"
#include "src/core/config/app_config.hpp"
#include "src/db/pool.hpp"
#include "src/repositories/repository_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace zv::repo {

// Ids only; an id lapses a fixed time after its last insertion, however often it is read.
using AdminSessionCache = TtlCache<std::string, std::monostate>;

// Capacity `admin_max_capacity` (0 caches nothing), time to live `session_timeout_minutes`.
AdminSessionCache::Options admin_session_cache_options(const config::AppConfig& config);

class AdminSessionRepository {
 public:
  AdminSessionRepository(db::PoolPtr pool, AdminSessionCache::Options cache_options)
      : pool_(std::move(pool)), cache_(std::move(cache_options)) {}

  // Stores the id (an id already stored changes nothing) and then caches it; on failure the
  // cache is left as it was.
  boost::asio::awaitable<std::expected<void, AdminSessionRepositoryError>> insert_admin_session(
      std::string_view session_id);
  // A cached id answers true at once; otherwise the table decides and a found id is cached.
  // Ids not found are never cached.
  boost::asio::awaitable<std::expected<bool, AdminSessionRepositoryError>> admin_session_exists(
      std::string_view session_id);

  AdminSessionCache& cache() { return cache_; }

 private:
  db::PoolPtr pool_;
  AdminSessionCache cache_;
};

}  // namespace zv::repo
