/*
 * Writes failure records in two layers. The inner insert runs on whichever client the caller holds
 * and returns typed errors; the outer one borrows a pooled connection, calls the inner and
 * flattens either failure into one line of text for a log.
 */
#include "src/repositories/moderation_failed_repository.hpp"

#include "src/queries/queries.hpp"
#include "src/repositories/json_check.hpp"
#include "src/repositories/repository_support.hpp"

#include <fmt/format.h>

namespace zv {

using E = ModerationFailedRepositoryError;

boost::asio::awaitable<std::expected<void, E>> insert_moderation_failed_offer(db::QueryClient& client,
                                                                              std::string job_id, std::string reason,
                                                                              nlohmann::json payload) {
  auto id = db::Uuid::parse(job_id);
  if (!id) {
    // Inner braces fill the SourceVariant base: source first, then location. This line is the one
    // reported.
    co_return std::unexpected(E(repo::variant::UuidParseError{{repo::text_error("Error", id.error()), repo::Loc::current()}}));
  }
  // A payload without a JSON text form is recorded as null rather than losing the record.
  if (repo::json_write_error(payload)) payload = nullptr;
  // These arguments live in the coroutine frame, so they stay valid while the statement is
  // suspended. done drops the affected-row count.
  co_return repo::done<E>(co_await queries::insert_moderation_failed_offer(client, *id, reason, payload));
}

boost::asio::awaitable<std::expected<std::string, std::string>> persist_moderation_failure_json(
    db::Pool& pool, std::string job_id, nlohmann::json payload, std::string reason) {
  auto conn = co_await pool.get();
  if (!conn) {
    co_return std::unexpected(
        fmt::format("Failed to get DB connection for failure persistence: {}", conn.error().display()));
  }
  // job_id and reason are copied because both are read again below; payload is not, so it is
  // moved.
  auto inserted = co_await insert_moderation_failed_offer(*conn, job_id, reason, std::move(payload));
  if (!inserted) {
    co_return std::unexpected(fmt::format("Failed to persist flow failure to moderation_failed for job {}: {}", job_id,
                                          inserted.error().display()));
  }
  co_return reason;
}

}  // namespace zv
