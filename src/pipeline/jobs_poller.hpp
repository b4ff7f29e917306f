#pragma once
// The one background worker of the pipeline: claims queued posts one at a time under a
// lease, runs the task graph for each in its persisted flow session while a heartbeat keeps
// the lease, retries failing steps in process, and deletes or releases the row.

#include "lib/channel/broadcast.hpp"
#include "lib/task_graph/task_graph.hpp"
#include "src/core/config/app_config.hpp"
#include "src/db/pool.hpp"
#include "src/repositories/jobs_repository.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zv::pipeline {

using task_graph::Json;

// What the poller needs of a job's payload, read once at pickup.
struct PayloadView {
  std::string job_id;
  Json document;                                 // the payload as it goes into the flow context
  std::optional<std::string> existing_hobby_id;  // the post names an existing hobby
};
// The error is the reader's description; the poller reports it as a serialization failure.
using PayloadReader = std::function<std::expected<PayloadView, std::string>(const Json& payload)>;

struct PollerOptions {
  std::chrono::milliseconds poll_interval{1000};
  std::chrono::seconds heartbeat_interval{10};
  // Retry n (1 to 5) waits 2^n of these; a second, but tests make it shorter.
  std::chrono::milliseconds backoff_unit{1000};

  static PollerOptions from_config(const config::JobQueueConfig& config);
};

struct JobsPollerSetup {
  std::string worker_id;
  std::shared_ptr<const JobsRepository> jobs;
  task_graph::GraphPtr graph;
  task_graph::SessionStorePtr sessions;
  db::PoolPtr pool;  // failure records
  PayloadReader read_payload;
  bool local_dev_mode = false;
  PollerOptions options;
};

// "worker-" and a new version-4 UUID.
std::string make_worker_id();

// Returns only at shutdown: a signal seen between jobs, or one that arrives during a pickup
// (the pickup is abandoned and its transaction rolled back). A running job goes on to its
// outcome first.
boost::asio::awaitable<void> jobs_poller(JobsPollerSetup setup, channel::BroadcastReceiver shutdown);

// With the heartbeat interval not below the lease window another worker may claim a job that
// is still running; start-up warns about it.
bool heartbeat_outlasts_lease(const config::JobQueueConfig& config);

}  // namespace zv::pipeline
