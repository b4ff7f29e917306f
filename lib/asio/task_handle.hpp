#pragma once
// A spawned task that others can wait for with a time limit; a task that outlives the wait
// goes on by itself.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <string>

namespace zv {

struct TaskOutcome {
  enum class Kind { Completed, Failed, TimedOut };
  Kind kind;
  std::string failure;  // for Failed: the task's failure text
};

class TaskHandle {
 public:
  // Starts the task at once on the executor.
  static TaskHandle spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task);
  // The same, with the task cancelled through the slot.
  static TaskHandle spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task,
                          boost::asio::cancellation_slot slot);

  // Completes when the task ended or the limit passed, whichever is first.
  boost::asio::awaitable<TaskOutcome> wait_for(std::chrono::steady_clock::duration limit) const;

 private:
  struct State;
  static void finish(State& state, std::exception_ptr ep);
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace zv
