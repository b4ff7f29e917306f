/*
 * Awaits the workers one after another and logs how each ended; a failure or a timeout does not
 * keep the later ones from being awaited. Since the waits follow each other, the total can reach
 * the sum of the limits.
 */
#include "src/app/main/workers.hpp"

#include "lib/log/log.hpp"

namespace zv::app {
namespace asio = boost::asio;

asio::awaitable<void> wait_for_workers(const std::vector<WorkerHandle>& workers,
                                       std::chrono::steady_clock::duration limit_each) {
  // The temporary vector lives until the co_await completes, so the other overload may hold it by
  // reference.
  co_await wait_for_workers(workers, std::vector(workers.size(), limit_each));
}

asio::awaitable<void> wait_for_workers(const std::vector<WorkerHandle>& workers,
                                       const std::vector<std::chrono::steady_clock::duration>& limits) {
  for (std::size_t i = 0; i < workers.size(); ++i) {
    // With limits {5s} and two workers, the second is given a limit of 0.
    auto outcome = co_await workers[i].wait_for(i < limits.size() ? limits[i] : std::chrono::steady_clock::duration{});
    switch (outcome.kind) {
      case TaskOutcome::Kind::Completed:
        log::info("server", "Worker {} stopped gracefully", i);
        break;
      case TaskOutcome::Kind::Failed:
        log::warn("server", "Worker {} stopped with error: {}", i, outcome.failure);
        break;
      case TaskOutcome::Kind::TimedOut:
        log::warn("server", "Worker {} did not stop within timeout, task will be dropped", i);
        break;
    }
  }
}

}  // namespace zv::app
