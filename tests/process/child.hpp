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
  std::string program;
  std::string cwd;
  std::vector<std::pair<std::string, std::string>> env;  // added to a clean environment
  std::chrono::milliseconds time_limit{std::chrono::seconds(20)};
};

struct ChildResult {
  std::optional<int> exit_status;  // empty when the child was killed at the time limit
  std::string out;
  std::string err;
};

// stdin is an empty pipe (end of input at once), stdout and stderr are captured.
ChildResult run_child(const ChildOptions& options);

}  // namespace zv::testing
