#pragma once
// The job queue: submitted posts wait as rows of `jobs`; a poller claims one under a lease,
// renews the lease with heartbeats, and deletes the row or releases it with an error text.

#include "lib/log/log.hpp"
#include "src/core/config/app_config.hpp"
#include "src/core/telemetry/telemetry.hpp"
#include "src/db/pool.hpp"
#include "src/repositories/repository_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>

namespace zv {

using repo::JobsRepositoryError;

// W3C trace context fields ("traceparent", "tracestate") as texts.
using TraceCarrier = std::map<std::string, std::string>;

template <typename Payload>
struct ClaimedJob {
  db::Uuid id;
  Payload payload;
  std::int64_t attempts = 0;  // including this claim
  std::optional<TraceCarrier> trace_carrier;
};

template <typename T>
using JobsResult = repo::RepoResult<T, JobsRepositoryError>;

class JobsRepository {
 public:
  JobsRepository(db::PoolPtr pool, const config::JobQueueConfig& config);

  // The payload as JSON; no carrier stores JSON null, an empty one {}.
  JobsResult<db::Uuid> enqueue_job(nlohmann::json payload, std::optional<TraceCarrier> carrier,
                                   log::SpanPtr parent = nullptr) const;
  // The insert in one transaction after `guard` ran on it; a guard answering false stops it
  // and nothing is committed (no id).
  using EnqueueGuard = std::function<boost::asio::awaitable<std::expected<bool, db::DbError>>(db::QueryClient&)>;
  JobsResult<std::optional<db::Uuid>> enqueue_job_guarded(nlohmann::json payload, std::optional<TraceCarrier> carrier,
                                                         EnqueueGuard guard, log::SpanPtr parent = nullptr) const;
  // Any payload type with a JSON form.
  template <typename Payload>
  JobsResult<db::Uuid> enqueue(const Payload& payload, std::optional<TraceCarrier> carrier,
                               log::SpanPtr parent = nullptr) const;

  // Claims the oldest claimable job, if any; its payload still as JSON.
  JobsResult<std::optional<ClaimedJob<nlohmann::json>>> pickup_job(std::string worker,
                                                                   log::SpanPtr parent = nullptr) const;
  // The same with the payload decoded by `decode` (JSON to std::expected<Payload, std::string>)
  // inside the "jobs.pickup" span; a payload that does not decode is a SerializationError
  // "Failed to deserialize job payload: {}" after the claim was committed (the lease then has
  // to lapse), and its trace carrier is not read.
  template <typename Decode,
            typename Payload = typename std::invoke_result_t<Decode&, const nlohmann::json&>::value_type>
  JobsResult<std::optional<ClaimedJob<Payload>>> pickup_decoded(std::string worker, Decode decode,
                                                                log::SpanPtr parent = nullptr) const;
  // Decoded by the payload type's JSON form.
  template <typename Payload>
  JobsResult<std::optional<ClaimedJob<Payload>>> pickup(std::string worker, log::SpanPtr parent = nullptr) const;

  JobsResult<void> heartbeat_job(db::Uuid id) const;
  JobsResult<void> complete_job(db::Uuid id, log::SpanPtr parent = nullptr) const;
  JobsResult<void> fail_job(db::Uuid id, std::string error, log::SpanPtr parent = nullptr) const;

  const db::PoolPtr& pool() const { return pool_; }

 private:
  struct ClaimedRow {
    db::Uuid id;
    nlohmann::json payload;
    std::int64_t attempts = 0;
    std::optional<nlohmann::json> trace_context;
  };
  // The select and the claim in one transaction, committed; no span of its own.
  JobsResult<std::optional<ClaimedRow>> claim_next(const std::string& worker) const;
  JobsResult<std::optional<ClaimedRow>> claim_on(db::PooledConnection& conn, const std::string& worker) const;

  db::PoolPtr pool_;
  std::chrono::seconds lease_window_;
  std::int64_t max_attempts_;
  std::int64_t batch_size_;
};

JobsRepositoryError jobs_serialization_error(std::string message, repo::Loc l = repo::Loc::current());

// SQL NULL or JSON null: no carrier, silently; an object of texts: the carrier; anything else:
// no carrier and a warning inside `span`.
std::optional<TraceCarrier> read_trace_carrier(const std::optional<nlohmann::json>& stored, const log::SpanPtr& span);

template <typename Payload>
JobsResult<db::Uuid> JobsRepository::enqueue(const Payload& payload, std::optional<TraceCarrier> carrier,
                                             log::SpanPtr parent) const {
  nlohmann::json document;
  try {
    document = payload;
  } catch (const nlohmann::json::exception& e) {
    co_return std::unexpected(jobs_serialization_error(std::string("Failed to serialize job payload: ") + e.what()));
  }
  co_return co_await enqueue_job(std::move(document), std::move(carrier), std::move(parent));
}

template <typename Decode, typename Payload>
JobsResult<std::optional<ClaimedJob<Payload>>> JobsRepository::pickup_decoded(std::string worker, Decode decode,
                                                                              log::SpanPtr parent) const {
  using Claimed = std::optional<ClaimedJob<Payload>>;
  co_return co_await telemetry::instrument_db_operation(
      "jobs.pickup", std::move(parent), [&](const log::SpanPtr& span) -> JobsResult<Claimed> {
        auto row = co_await claim_next(worker);
        if (!row) co_return std::unexpected(std::move(row.error()));
        if (!*row) co_return Claimed();
        auto& claimed = **row;
        auto payload = decode(claimed.payload);
        if (!payload) {
          co_return std::unexpected(jobs_serialization_error("Failed to deserialize job payload: " + payload.error()));
        }
        co_return Claimed(ClaimedJob<Payload>{claimed.id, std::move(*payload), claimed.attempts,
                                              read_trace_carrier(claimed.trace_context, span)});
      });
}

template <typename Payload>
JobsResult<std::optional<ClaimedJob<Payload>>> JobsRepository::pickup(std::string worker, log::SpanPtr parent) const {
  auto by_json_form = [](const nlohmann::json& document) -> std::expected<Payload, std::string> {
    try {
      return document.template get<Payload>();
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
  co_return co_await pickup_decoded(std::move(worker), by_json_form, std::move(parent));
}

}  // namespace zv
