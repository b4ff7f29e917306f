#pragma once
// Records of posts that were rejected or failed for good, kept for operators in
// moderation_failed_offers; nothing in the system reads them back.

#include "src/db/pool.hpp"
#include "src/repositories/repository_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace zv {

using repo::ModerationFailedRepositoryError;

// The job id is the payload's job_id text; a text that is not a UUID is a UuidParseError and
// nothing is written. Runs on the client it is given (a pooled connection or a transaction).
boost::asio::awaitable<std::expected<void, ModerationFailedRepositoryError>> insert_moderation_failed_offer(
    db::QueryClient& client, std::string job_id, std::string reason, nlohmann::json payload);

// For the job poller, on a connection of its own: the reason back on success, otherwise the
// message to log ("Failed to get DB connection for failure persistence: {}" or
// "Failed to persist flow failure to moderation_failed for job {}: {}"). Never an error object.
boost::asio::awaitable<std::expected<std::string, std::string>> persist_moderation_failure_json(
    db::Pool& pool, std::string job_id, nlohmann::json payload, std::string reason);

// The failure records' repository of the application state, on its pool. The rejection path
// writes with insert_moderation_failed_offer on the transaction it already holds; the poller's
// records go through persist_moderation_failure on a connection of their own.
class RejectionRepository {
 public:
  explicit RejectionRepository(db::PoolPtr pool) : pool_(std::move(pool)) {}
  const db::PoolPtr& pool() const { return pool_; }

 private:
  db::PoolPtr pool_;
};

// The payload in its JSON form; one that cannot be converted is stored as JSON null.
template <typename Payload>
boost::asio::awaitable<std::expected<std::string, std::string>> persist_moderation_failure(db::Pool& pool,
                                                                                           std::string job_id,
                                                                                           const Payload& payload,
                                                                                           std::string reason) {
  nlohmann::json document;
  try {
    document = payload;
  } catch (const nlohmann::json::exception&) {
    document = nullptr;
  }
  co_return co_await persist_moderation_failure_json(pool, std::move(job_id), std::move(document), std::move(reason));
}

}  // namespace zv
