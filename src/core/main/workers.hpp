#pragma once
// Background tasks the main routine waits for at shutdown, each for a bounded time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace zv::app {

struct WorkerOutcome {
  enum class Kind { Completed, Failed, TimedOut };
  Kind kind;
  std::string failure;  // for Failed: the task's failure text
};

class WorkerHandle {
 public:
  // Starts the task at once on the executor.
  static WorkerHandle spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task);

  // Completes when the task ended or the limit passed, whichever is first. A task still
  // running after the limit is left to itself.
  boost::asio::awaitable<WorkerOutcome> wait_for(std::chrono::steady_clock::duration limit) const;

 private:
  struct State;
  explicit WorkerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Step by step as the operator reads it: "Worker {} stopped gracefully", "... with error: {}",
// "... did not stop within timeout, task will be dropped".
boost::asio::awaitable<void> wait_for_workers(const std::vector<WorkerHandle>& workers,
                                              std::chrono::steady_clock::duration limit_each);

}  // namespace zv::app
