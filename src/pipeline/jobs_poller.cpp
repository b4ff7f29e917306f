/*
 * Runs a single loop that claims a job, drives its flow session step by step and settles the queue
 * row according to the outcome. While the steps run, a heartbeat coroutine races them and is
 * stopped when they return. Step errors are retried here with growing waits; once these are spent,
 * a failure record is written before the row is released. The session is stored under the post's
 * job id, so a job claimed again goes on from its last saved step.
 */
#include "src/pipeline/jobs_poller.hpp"

#include "lib/duration/duration.hpp"
#include "lib/log/log.hpp"
#include "src/core/error/app_error.hpp"
#include "src/core/telemetry/trace_carrier.hpp"
#include "src/pipeline/flow_context.hpp"
#include "src/repositories/moderation_failed_repository.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace zv::pipeline {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "server::add_offer::flow";
constexpr int kMaxRetries = 5;

// Completed leads to the row's deletion, the other two to fail_job. PermanentFailure is returned
// only after the failure record has been stored; text stays empty for Completed.
struct JobOutcome {
  enum class Kind { Completed, PermanentFailure, TransientFailure };
  Kind kind = Kind::Completed;
  std::string text;  // the reason or the message
};

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

std::string task_span_outcome(task_graph::StepResult::Status status) {
  switch (status) {
    case task_graph::StepResult::Status::Paused: return "paused";
    case task_graph::StepResult::Status::Completed: return "completed";
    case task_graph::StepResult::Status::WaitingForInput: return "waiting_for_input";
  }
  return "error";
}

class Poller {
 public:
  Poller(JobsPollerSetup setup, channel::BroadcastReceiver shutdown)
      : s_(std::move(setup)), shutdown_(std::move(shutdown)), runner_(s_.graph, s_.sessions) {}

  asio::awaitable<void> run() {
    for (;;) {
      // Catches a signal that came while a job was running or the loop was sleeping, before
      // another job is claimed.
      if (shutdown_.try_receive()) {
        log::info(kTarget, "Jobs poller received shutdown signal");
        co_return;
      }
      // The pickup's end cancels the wait for the signal on every pickup: an error code in a
      // tuple, not a thrown exception.
      auto raced = co_await (shutdown_.async_wait_ready(asio::as_tuple(asio::use_awaitable)) ||
                             s_.jobs->pickup_decoded(s_.worker_id, s_.read_payload));
      // The index follows the operand order of the race: 0 is the shutdown signal, 1 the pickup.
      if (raced.index() == 0) {
        log::info(kTarget, "Jobs poller received shutdown signal during pickup");
        co_return;
      }
      auto picked = std::get<1>(std::move(raced));
      if (!picked) {
        // An undecodable payload keeps its claim: the row waits for its lease to lapse.
        log::warn(kTarget, "Jobs poller pickup failed: {}; backing off", picked.error().display());
        co_await sleep_for(s_.options.poll_interval);
        continue;
      }
      // The outer layer is a failed pickup, the inner one an empty queue. Only these two cases
      // sleep; after a job the loop claims again at once, so a backlog is worked off without
      // pauses.
      if (!*picked) {
        co_await sleep_for(s_.options.poll_interval);
        continue;
      }
      co_await process(**picked);
    }
  }

 private:
  asio::awaitable<void> process(const ClaimedJob<PayloadView>& job) {
    const PayloadView& payload = job.payload;
    auto span = log::Span::start("job", std::string(kTarget), log::Level::info, nullptr,
                                 {{"job_id", payload.job_id}, {"attempts", std::to_string(job.attempts), true}});
    // With a carrier that can be read, the job's span joins the trace it describes; otherwise the
    // span stays without a parent.
    if (job.trace_carrier) {
      Json carrier = Json::object();
      for (const auto& [k, v] : *job.trace_carrier) carrier[k] = v;
      if (auto remote = telemetry::extract_carrier(carrier)) span->set_remote_parent(*remote);
    }
    // The first tick is immediate and the job's work waits while a beat runs, so the first beat
    // goes before the job, on the connection the claim gave back: run beside the job's first
    // statement it would keep a second server process busy on every job. The heartbeat never
    // finishes by itself: the job's end decides the race.
    const auto first_tick = std::chrono::steady_clock::now();
    co_await beat(job.id, span);
    auto raced =
        co_await (guarded_run_job(job, payload, span) || heartbeat(job.id, span, first_tick + s_.options.heartbeat_interval));
    // Taking alternative 0 is valid because heartbeat returns only after it has been cancelled, so
    // it cannot win the race by itself.
    JobOutcome outcome = std::get<0>(std::move(raced));
    const auto row = job.id.to_string();
    // A failed update of the row is logged and not tried again, so the loop can go on to the next
    // job. The two failure kinds make the same call and differ here only in what is logged.
    switch (outcome.kind) {
      case JobOutcome::Kind::Completed: {
        auto done = co_await s_.jobs->complete_job(job.id, span);
        if (!done) log::warn(span, kTarget, "Failed to complete (delete) job {}: {}", row, done.error().display());
        break;
      }
      case JobOutcome::Kind::PermanentFailure: {
        log::error(span, kTarget, "FLOW_PERMANENT_FAILURE job_id={} reason={}", row, outcome.text);
        auto failed = co_await s_.jobs->fail_job(job.id, outcome.text, span);
        if (!failed) log::warn(span, kTarget, "Failed to mark job {} as failed: {}", row, failed.error().display());
        break;
      }
      case JobOutcome::Kind::TransientFailure: {
        log::warn(span, kTarget, "Transient failure for job {} (will retry on next pickup): {}", row, outcome.text);
        auto failed = co_await s_.jobs->fail_job(job.id, outcome.text, span);
        if (!failed) {
          log::warn(span, kTarget, "Failed to record transient failure for job {}: {}", row, failed.error().display());
        }
        break;
      }
    }
    span->end();
  }

  asio::awaitable<void> beat(db::Uuid id, const log::SpanPtr& span) {
    report_beat(id, span, co_await s_.jobs->heartbeat_job(id));
  }

  // A failed beat does not stop the job; the next tick tries again.
  template <class Outcome>
  static void report_beat(const db::Uuid& id, const log::SpanPtr& span, const Outcome& done) {
    if (!done) log::warn(span, kTarget, "Heartbeat failed for job {}: {}", id.to_string(), done.error().display());
  }

  // The ticks from `next` on; ticks missed while a heartbeat was slow fire at once after it. The
  // job's end stops only the wait for the next tick: a beat under way runs to its end, so the
  // connection it is opening or using goes back to the pool whole, and the beat always comes
  // before the job's completion or release.
  asio::awaitable<void> heartbeat(db::Uuid id, log::SpanPtr span, std::chrono::steady_clock::time_point next) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (;;) {
      // An absolute time, so a tick already in the past fires at once.
      timer.expires_at(next);
      // The job's end cancels this wait on every job: an error code, not a thrown exception.
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // The empty cancellation slot keeps the end of the job from reaching the beat. Awaited
      // directly, the beat would be cancelled in the middle of its database work.
      auto done = co_await asio::co_spawn(executor, s_.jobs->heartbeat_job(id),
                                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
      // A cancellation that arrived during the beat shows only in this coroutine's own state.
      // Without the check the loop would go on to another wait after the job has ended. The result
      // of that last beat is not reported.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
      report_beat(id, span, done);
      // Counted from the planned time, not from now. With beats due at 10, 20 and 30 s, one that
      // runs from 10 to 25 s is followed at once by the beat for 20 s, and the next waits until 30
      // s.
      next += s_.options.heartbeat_interval;
    }
  }

  task_graph::Session new_session(const PayloadView& payload) const {
    auto context = std::make_shared<FlowContext>(task_graph::ChatHistory(kChatHistoryLimit));
    context->set_json(std::string(keys::kFinalAddOfferMsg), payload.document);
    context->set(std::string(keys::kLocalDevMode), s_.local_dev_mode);
    if (s_.local_dev_mode) context->set<std::string>(std::string(keys::kDetectedLanguage), "en");
    context->set(std::string(keys::kIsLakeraFlagged), false);
    context->set(std::string(keys::kIsProhibitedContentChecked), true);
    context->set(std::string(keys::kIsRelevanceChecked), true);
    // Presetting the id makes PrepareHobbyTask's result a given and lets InsertHobbyTask skip its
    // insert.
    if (payload.existing_hobby_id) {
      context->set(std::string(keys::kHobbyId), *payload.existing_hobby_id);
      context->set<std::string>(std::string(keys::kHobbyRoute), "existing");
    } else {
      context->set<std::string>(std::string(keys::kHobbyRoute), "custom");
    }
    // The session is keyed by the post's job_id, not by the id of the queue row; lookup, stepping
    // and removal all use the same key.
    return task_graph::Session{payload.job_id, "default", "entry_router", std::nullopt, std::move(context)};
  }

  asio::awaitable<std::expected<void, AppError>> ensure_session_exists(const PayloadView& payload,
                                                                       const log::SpanPtr& span) {
    auto existing = co_await s_.sessions->get(payload.job_id);
    if (!existing) {
      log::error(span, kTarget, "Failed to check for existing session for job {}: {}", payload.job_id,
                 existing.error().debug());
      co_return std::unexpected(AppError::unexpected());
    }
    // A stored session is left as it is, so a job claimed again keeps its context and current
    // step; saving a new one would start the flow over.
    if (*existing) {
      log::info(span, kTarget, "Resuming existing session for job {} at step {}", payload.job_id,
                (*existing)->current_task_id);
      co_return std::expected<void, AppError>{};
    }
    log::info(span, kTarget, "Creating new session for job {}", payload.job_id);
    auto saved = co_await s_.sessions->save(new_session(payload));
    if (!saved) {
      log::error(span, kTarget, "Failed to save initial session for job {}: {}", payload.job_id, saved.error().debug());
      co_return std::unexpected(AppError::unexpected());
    }
    co_return std::expected<void, AppError>{};
  }

  // True to retry after the wait; the error once the retries are spent.
  asio::awaitable<std::expected<void, AppError>> retry_backoff(int& counter, const std::string& job_id,
                                                               const std::string& label, const log::SpanPtr& span) {
    ++counter;
    // The caller owns the counter and resets it after progress. Failures 1 to 5 wait 2, 4, 8, 16
    // and 32 units, 62 in all; the sixth in a row returns the error.
    if (counter > kMaxRetries) {
      log::error(span, kTarget, "{} for job {} after {} retries.", label, job_id, counter);
      co_return std::unexpected(AppError::unexpected());
    }
    const long factor = 1L << counter;
    log::warn(span, kTarget, "{} for job {} (retry {}/{}). Retrying in {}s...", label, job_id, counter, kMaxRetries,
              factor);
    co_await sleep_for(s_.options.backoff_unit * factor);
    co_return std::expected<void, AppError>{};
  }

  // The race with the heartbeat ends only when the job returns: a throw becomes a release.
  asio::awaitable<JobOutcome> guarded_run_job(const ClaimedJob<PayloadView>& job, const PayloadView& payload,
                                              log::SpanPtr span) {
    std::string failure;
    try {
      // The co_await has to stay inside the try block: run_job's exceptions surface when it is
      // awaited, not when it is called.
      co_return co_await run_job(job, payload, std::move(span));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    co_return JobOutcome{JobOutcome::Kind::TransientFailure, fmt::format("job run failed abnormally: {}", failure)};
  }

  asio::awaitable<JobOutcome> run_job(const ClaimedJob<PayloadView>& job, const PayloadView& payload, log::SpanPtr span) {
    const std::string& job_id = payload.job_id;
    log::info(span, kTarget, "Jobs poller picked up job {} (db_id={}) attempts={}", job_id, job.id.to_string(),
              job.attempts);
    auto ensured = co_await ensure_session_exists(payload, span);
    if (!ensured) {
      co_return JobOutcome{JobOutcome::Kind::TransientFailure,
                           fmt::format("ensure_session_exists failed: {}", ensured.error().debug())};
    }
    int counter = 0;
    std::string reason;
    for (;;) {
      std::string task_id;
      {
        // Read only to label the span. If the lookup fails the label is empty and the step runs
        // all the same.
        auto current = co_await s_.sessions->current_task_id(job_id);
        if (current && *current) task_id = std::move(**current);
      }
      auto task_span = log::Span::start("graph_flow.task", std::string(kTarget), log::Level::info, span,
                                        {{"job_id", job_id}, {"task", task_id}});
      auto step = co_await runner_.step(job_id, task_span);
      // Paused means that a step succeeded and more remain. Resetting the counter makes the retry
      // limit apply to failures in a row: after two failures and a pause, the next failure waits 2
      // units again, not 8.
      if (step && step->status == task_graph::StepResult::Status::Paused) {
        task_span->record("outcome", std::string("paused"));
        counter = 0;
        continue;
      }
      if (!step) {
        task_span->record("outcome", std::string("error"));
        // Ended before the backoff, so the wait does not count towards the task's span.
        task_span->end();
        auto retry = co_await retry_backoff(counter, job_id, "Flow execution failed: " + step.error().debug(), span);
        if (retry) continue;
        reason = fmt::format("Flow exhausted retries: {}", retry.error().display());
        break;
      }
      task_span->record("outcome", task_span_outcome(step->status));
      // Not retried: it leaves the loop and takes the same path as spent retries.
      if (step->status == task_graph::StepResult::Status::WaitingForInput) {
        log::error(task_span, kTarget, "Unexpected WaitingForInput status for job {}. No tasks use WaitForInput.",
                   job_id);
        reason = "Flow ended in unexpected state (WaitingForInput or unknown)";
        break;
      }
      log::info(task_span, kTarget, "Add offer flow completed successfully for job {}", job_id);
      // A session that cannot be removed is only logged; the flow has finished, so the job still
      // counts as completed.
      auto removed = co_await s_.sessions->remove(job_id);
      if (!removed) log::warn(task_span, kTarget, "Failed to delete session for job {}: {}", job_id, removed.error().display());
      co_return JobOutcome{JobOutcome::Kind::Completed, {}};
    }
    // Reached only through a break, with reason set. If the record cannot be stored, the outcome
    // is transient and carries the storing error; otherwise it is permanent and carries the text
    // that came back.
    auto recorded = co_await persist_moderation_failure_json(*s_.pool, job_id, payload.document, reason);
    if (!recorded) co_return JobOutcome{JobOutcome::Kind::TransientFailure, std::move(recorded.error())};
    co_return JobOutcome{JobOutcome::Kind::PermanentFailure, std::move(*recorded)};
  }

  JobsPollerSetup s_;
  channel::BroadcastReceiver shutdown_;
  task_graph::Runner runner_;
};

}  // namespace

PollerOptions PollerOptions::from_config(const config::JobQueueConfig& config) {
  // backoff_unit is not read from the configuration and keeps its default of one second.
  PollerOptions options;
  options.poll_interval = std::chrono::milliseconds(config.poll_interval_ms);
  options.heartbeat_interval = duration::capped<std::chrono::seconds>(config.heartbeat_interval_secs);
  return options;
}

std::string make_worker_id() { return "worker-" + db::Uuid::new_v4().to_string(); }

bool heartbeat_outlasts_lease(const config::JobQueueConfig& config) {
  // Equal values count as too long, because the lease may lapse just as the next beat falls due:
  // 30 and 30 give true, 10 and 30 give false.
  return config.heartbeat_interval_secs >= config.lease_window_secs;
}

asio::awaitable<void> jobs_poller(JobsPollerSetup setup, channel::BroadcastReceiver shutdown) {
  // The poller lives in this coroutine's frame and owns the setup and the receiver, so they last
  // as long as the loop that uses them.
  Poller poller(std::move(setup), std::move(shutdown));
  co_await poller.run();
}

}  // namespace zv::pipeline
