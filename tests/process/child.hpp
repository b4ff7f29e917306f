#pragma once
// Runs the built server as a child process, the way an operator would, for tests that check
// what the process prints and how it exits.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zv::testing {

struct ChildOptions {
  enum class Stdin { EmptyPipe, OpenPipe, Terminal };
  std::string program;
  std::string cwd;
  std::vector<std::pair<std::string, std::string>> env;  // added to a clean environment
  std::chrono::milliseconds time_limit{std::chrono::seconds(20)};
  Stdin stdin_kind = Stdin::EmptyPipe;
  std::vector<std::string> args;  // after the program's own name
};

struct ChildResult {
  std::optional<int> exit_status;  // empty when the child was killed at the time limit
  std::string out;
  std::string err;
};

// A port that was free a moment ago; the server binds it by number because it does not
// report the port it got for port 0.
unsigned short free_port();

// stdin is an empty pipe (end of input at once), stdout and stderr are captured.
ChildResult run_child(const ChildOptions& options);

// A child that keeps running while the test talks to it. With Stdin::Terminal its stdin,
// stdout and stderr are one pseudo-terminal, read back through `out`.
class RunningChild {
 public:
  explicit RunningChild(const ChildOptions& options);
  ~RunningChild();
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  // Reads output until `text` appears or the time passes; true when it appeared.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds limit);
  // End of input: Ctrl+D on a terminal, closing the pipe otherwise.
  void end_input();
  // Reads whatever output arrives for a while, so a chatty child never blocks on a full pipe.
  void drain(std::chrono::milliseconds limit) { read_some(limit); }
  // Sends a signal to the child (SIGTERM, SIGINT, ...).
  void send_signal(int number);
  // Waits for the exit; empty when it did not come within the limit (the child is killed) or a
  // signal ended it (named at the end of `out`).
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // False once wait_exit has seen the child end.
  bool running() const { return pid_ > 0; }
  const std::string& out() const { return out_; }

 private:
  void read_some(std::chrono::milliseconds limit);
  int pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool terminal_ = false;
  std::string out_;
};

}  // namespace zv::testing
