/*
 * Keeps a job queue in the database: enqueuing inserts a row, a pickup claims one, and the
 * heartbeat, completion and failure calls then act on it by the id the pickup gave. Plain
 * enqueuing is the guarded form without a guard, and a pickup runs its select and claim in one
 * transaction that may be run again. Each operation borrows its own connection, so only the row
 * links the steps of a job. Database errors come back as unexpected values, which callers must
 * check.
 */
#include "src/repositories/jobs_repository.hpp"

#include "src/core/telemetry/telemetry.hpp"
#include "src/db/retry.hpp"
#include "src/queries/queries.hpp"
#include "src/repositories/json_check.hpp"
#include "src/repositories/repository_support.hpp"

#include <boost/asio/this_coro.hpp>

#include <array>

namespace zv {

using E = JobsRepositoryError;
using nlohmann::json;
using repo::borrow;
using repo::checked;
using repo::done;

namespace {

constexpr std::string_view kTarget = "server::repositories::jobs";

}  // namespace

// All or nothing: one value that is not a text drops the whole carrier. For {"traceparent": "x",
// "tracestate": 5} the first field is copied, the second sets the problem "invalid type: number at
// `tracestate`, expected a string", and the result is no carrier. The job itself is still handed
// out, since a bad carrier is only logged.
std::optional<TraceCarrier> read_trace_carrier(const std::optional<json>& stored, const log::SpanPtr& span) {
  if (!stored || stored->is_null()) return std::nullopt;
  std::string problem;
  if (!stored->is_object()) {
    problem = std::string("invalid type: ") + stored->type_name() + ", expected a map";
  } else {
    TraceCarrier carrier;
    for (const auto& [key, value] : stored->items()) {
      if (!value.is_string()) {
        problem = "invalid type: " + std::string(value.type_name()) + " at `" + key + "`, expected a string";
        break;
      }
      carrier.emplace(key, value.get<std::string>());
    }
    // An empty problem text marks success, so {} gives an empty carrier, not a missing one.
    if (problem.empty()) return carrier;
  }
  log::emit(log::Level::warn, kTarget, span, "ignoring an unparseable trace carrier on pickup; starting a root trace",
            {{"error", problem}});
  return std::nullopt;
}

E jobs_serialization_error(std::string message, repo::Loc l) {
  return repo::variant::SerializationMessage{std::move(message), l};
}

JobsRepository::JobsRepository(db::PoolPtr pool, const config::JobQueueConfig& config)
    : pool_(std::move(pool)),
      lease_window_(static_cast<std::int64_t>(config.lease_window_secs)),
      max_attempts_(config.max_attempts),
      batch_size_(static_cast<std::int64_t>(config.batch_size)) {}

JobsResult<db::Uuid> JobsRepository::enqueue_job(json payload, std::optional<TraceCarrier> carrier,
                                                 log::SpanPtr parent) const {
  auto queued = co_await enqueue_job_guarded(std::move(payload), std::move(carrier), nullptr, std::move(parent));
  if (!queued) co_return std::unexpected(std::move(queued.error()));
  // The outer dereference is safe after the error check; the inner one because only a refusing
  // guard yields no id, and none was passed.
  co_return **queued;
}

JobsResult<std::optional<db::Uuid>> JobsRepository::enqueue_job_guarded(json payload, std::optional<TraceCarrier> carrier,
                                                                       EnqueueGuard guard, log::SpanPtr parent) const {
  using Queued = std::optional<db::Uuid>;
  co_return co_await telemetry::instrument_db_operation("jobs.enqueue", std::move(parent), [&]() -> JobsResult<Queued> {
    json trace = nullptr;
    if (carrier) {
      trace = json::object();
      for (const auto& [k, v] : *carrier) trace[k] = v;
    }
    // Both documents are checked before a connection is borrowed, so one that cannot be written
    // fails early and holds nothing from the pool.
    if (auto error = repo::json_write_error(payload)) {
      co_return std::unexpected(jobs_serialization_error("Failed to serialize job payload: " + *error));
    }
    if (auto error = repo::json_write_error(trace)) {
      co_return std::unexpected(jobs_serialization_error("Failed to serialize trace carrier: " + *error));
    }
    // Made once, outside the retried block, so every run of the transaction inserts the same id
    // and the caller gets the one that was committed.
    const auto id = db::Uuid::new_v4();
    auto conn = co_await borrow<E>(*pool_);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    // A lone insert needs no explicit transaction and is not retried here.
    if (!guard) {
      auto inserted = done<E>(co_await queries::enqueue_job(*conn, id, payload, trace));
      if (!inserted) co_return std::unexpected(std::move(inserted.error()));
      co_return Queued(id);
    }
    // The guard and the insert are run again whole when the database could not serialize them.
    co_return co_await db::retry_serialization(*conn, [&](db::PooledConnection& c) -> JobsResult<Queued> {
      auto tx = checked<E>(co_await c.begin());
      if (!tx) co_return std::unexpected(std::move(tx.error()));
      // The guard runs on the transaction of the insert, so its reads and the new row stand or
      // fall together. It may be called several times for one enqueue and must not leave effects
      // outside the transaction that a second call would double.
      auto allowed = checked<E>(co_await guard(*tx));
      if (!allowed) co_return std::unexpected(std::move(allowed.error()));
      if (!*allowed) co_return Queued();  // rolled back as the transaction goes
      auto inserted = done<E>(co_await queries::enqueue_job(*tx, id, payload, trace));
      if (!inserted) co_return std::unexpected(std::move(inserted.error()));
      auto committed = checked<E>(co_await tx->commit());
      if (!committed) co_return std::unexpected(std::move(committed.error()));
      co_return Queued(id);
    });
  });
}

JobsResult<std::optional<ClaimedJob<json>>> JobsRepository::pickup_job(std::string worker, log::SpanPtr parent) const {
  co_return co_await pickup<json>(std::move(worker), std::move(parent));
}

// One connection serves every run, while each run begins its own transaction in claim_on.
JobsResult<std::optional<JobsRepository::ClaimedRow>> JobsRepository::claim_next(const std::string& worker) const {
  auto conn = co_await borrow<E>(*pool_);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  // Two pickups that meet on a row are refused by a serializing database: run again.
  co_return co_await db::retry_serialization(*conn, [&](db::PooledConnection& c) { return claim_on(c, worker); });
}

JobsResult<std::optional<JobsRepository::ClaimedRow>> JobsRepository::claim_on(db::PooledConnection& conn,
                                                                               const std::string& worker) const {
  auto tx = checked<E>(co_await conn.begin());
  if (!tx) co_return std::unexpected(std::move(tx.error()));
  // With a window of 300 seconds, a claim tried at 12:00:00 uses 11:55:00. Taken inside the
  // retried part, so a later run gets a fresh cutoff.
  const auto cutoff = db::now_timestamp() - lease_window_;
  // The first row returned is taken whatever the batch size; the others stay locked only
  // until this transaction ends.
  std::optional<queries::JobRow> row;
  {
    auto rows = co_await queries::pickup_job_select(*tx, cutoff, max_attempts_, batch_size_).all();
    // Only a serialization failure leaves as an error, because the retry has to see it. Any other
    // one leaves the row empty and takes the same path as an empty queue.
    if (!rows) {
      // A refusal to serialize is run again by the caller.
      if (db::is_serialization_failure(rows.error())) co_return std::unexpected(E::database(std::move(rows.error())));
      // A broken schema or grant would otherwise never show; a pickup cut short because the
      // server is stopping is no failure.
      const auto cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled();
      if (cancelled == boost::asio::cancellation_type::none)
        log::warn(kTarget, "Job pickup select failed; treating as no job: {}", rows.error().display());
    } else if (!rows->empty()) {
      row = std::move(rows->front());
    }
  }
  // Ending the transaction here releases it before the connection goes back, and a rollback that
  // fails is reported instead of passing for an empty queue.
  if (!row) {
    auto rolled_back = checked<E>(co_await tx->rollback());
    if (!rolled_back) co_return std::unexpected(std::move(rolled_back.error()));
    co_return std::optional<ClaimedRow>();
  }
  const std::array<db::Uuid, 1> ids{row->id};
  auto claimed = done<E>(co_await queries::pickup_job_claim(*tx, worker, ids));
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  auto committed = checked<E>(co_await tx->commit());
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  // Built only after the commit, so no worker gets a job whose claim was not stored. The row was
  // read before the claim, hence the added one: a stored 0 is handed out as 1.
  co_return ClaimedRow{row->id, std::move(row->payload), row->attempts + 1, std::move(row->trace_context)};
}

JobsResult<void> JobsRepository::heartbeat_job(db::Uuid id) const {
  auto conn = co_await borrow<E>(*pool_);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return done<E>(co_await queries::heartbeat_job(*conn, id));
}

JobsResult<void> JobsRepository::complete_job(db::Uuid id, log::SpanPtr parent) const {
  co_return co_await telemetry::instrument_db_operation("jobs.complete", std::move(parent), [&]() -> JobsResult<void> {
    auto conn = co_await borrow<E>(*pool_);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    co_return done<E>(co_await queries::complete_job(*conn, id));
  });
}

JobsResult<void> JobsRepository::fail_job(db::Uuid id, std::string error, log::SpanPtr parent) const {
  // The lambda refers to the id and text in this coroutine's frame, so it must be awaited here and
  // not started and left.
  co_return co_await telemetry::instrument_db_operation("jobs.fail", std::move(parent), [&]() -> JobsResult<void> {
    auto conn = co_await borrow<E>(*pool_);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    co_return done<E>(co_await queries::fail_job(*conn, error, id));
  });
}

}  // namespace zv
