#pragma once
// What the comparison benchmarks share: a console reporter that also keeps each benchmark's
// rate and time per iteration by function name, and where the node reference packages live.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zv::bench {

class RateReporter : public benchmark::ConsoleReporter {
 public:
  RateReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) && !std::getenv("NO_COLOR") ? OO_Defaults : OO_Tabular) {}

  std::map<std::string, double> per_second;        // the "items_per_second" counter
  std::map<std::string, double> ns_per_iteration;  // wall-clock

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const auto& name = run.run_name.function_name;
      if (auto it = run.counters.find("items_per_second"); it != run.counters.end()) per_second[name] = it->second.value;
      if (run.iterations > 0)
        ns_per_iteration[name] = run.real_accumulated_time / static_cast<double>(run.iterations) * 1e9;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Runs the registered benchmarks through the reporter; false on unrecognised arguments.
inline bool run_benchmarks(int& argc, char** argv, RateReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return true;
}

// ZV_NODE_MODULES, else the checkout's tests/node/node_modules.
inline std::filesystem::path node_modules(const char* source_dir) {
  const char* env = std::getenv("ZV_NODE_MODULES");
  return env ? std::filesystem::path(env) : std::filesystem::path(source_dir) / "tests/node/node_modules";
}

// Runs `node <source_dir>/<script> <argument>` with ZV_NODE_MODULES set and reads the
// "<key> N" line it prints; a negative value when it does not run or prints no such line.
inline double node_rate(const char* source_dir, std::string_view script, const std::filesystem::path& argument,
                        const char* key) {
  std::string command = "ZV_NODE_MODULES='" + node_modules(source_dir).string() + "' node '" + source_dir + "/" +
                        std::string(script) + "' '" + argument.string() + "'";
  const std::string format = std::string(key) + " %lf";
  double rate = -1;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    if (std::fscanf(pipe, format.c_str(), &rate) != 1) rate = -1;
    ::pclose(pipe);
  }
  return rate;
}

// Everything a shell command prints on standard output (append 2>&1 for its errors too).
inline std::string command_output(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe)) output += buf;
    ::pclose(pipe);
  }
  return output;
}

}  // namespace zv::bench
