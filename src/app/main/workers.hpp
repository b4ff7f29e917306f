#pragma once
// The background tasks the main routine waits for at shutdown, each for a bounded time.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <vector>

#include "lib/asio/task_handle.hpp"

namespace zv::app {

using WorkerHandle = TaskHandle;

// In worker order, one line each: "Worker {} stopped gracefully", "... stopped with error: {}",
// "... did not stop within timeout, task will be dropped".
boost::asio::awaitable<void> wait_for_workers(const std::vector<WorkerHandle>& workers,
                                              std::chrono::steady_clock::duration limit_each);
// The same with a limit per worker, in worker order (a worker without one gets none left: 0).
boost::asio::awaitable<void> wait_for_workers(const std::vector<WorkerHandle>& workers,
                                              const std::vector<std::chrono::steady_clock::duration>& limits);

}  // namespace zv::app
