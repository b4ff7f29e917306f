#pragma once
// What the job benchmarks share: the queue settings of a fast poller, the wait for the queue to
// empty and the rate of published jobs, read from the listings' own insert times.

#include "src/core/config/app_config.hpp"
#include "tests/support/pg_test_support.hpp"

#include <chrono>
#include <string>
#include <thread>

namespace zv::bench {

inline config::JobQueueConfig fast_queue_config() {
  config::JobQueueConfig c;
  c.poll_interval_ms = 5;
  c.batch_size = 1;
  c.lease_window_secs = 60;
  c.heartbeat_interval_secs = 15;
  c.max_attempts = 6;
  return c;
}

// Looks every `every` over one connection held for the whole wait: a connection opened per look
// would start a server process each time, load the database beside the pollers under test.
// False when `deadline` comes first.
inline bool wait_for_empty_queue(const pg_test::TestDatabase& db, std::chrono::milliseconds every,
                                 std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
  const pg_test::HeldConnection watcher(db.config());
  while (watcher.scalar("SELECT count(*) FROM jobs") != "0") {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// Both sides of a comparison are timed alike, by the listings' insert times (the transaction
// start): jobs after the first over the time from the first listing to the last. Connection
// set-up and the watching of the queue stay out of the figure. 0 unless all `jobs` are there.
inline double listing_rate(const pg_test::TestDatabase& db, int jobs) {
  if (db.scalar("SELECT count(*) FROM noncommercial_listing") != std::to_string(jobs)) return 0.0;
  const double secs = std::stod(db.scalar("SELECT extract(epoch FROM max(added) - min(added)) FROM noncommercial_listing"));
  return secs > 0 ? (jobs - 1) / secs : 0.0;
}

}  // namespace zv::bench
