/*
 * Loads the FTL files into a Bundle while building a node command line that names the same files
 * in the same order, then runs that command and reads its output as one JSON object per line. Each
 * row gives a message id, an optional number, the expected text and the errors, and the Bundle
 * formats that message with the same number.
 */
#pragma once
// Runs the reference formatter over FTL files and checks that our bundle gives the same
// text for every message, without and with numeric arguments. Skips when node or
// @fluent/bundle (ZV_NODE_MODULES) is not available.

#include "lib/fluent/bundle.hpp"
#include "lib/fluent/parser.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zv::fluent::testing {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void expect_same_as_reference(std::string_view locale, const std::vector<std::string>& files) {
  const char* modules = std::getenv("ZV_NODE_MODULES");
  // The skip returns from this function, not from the calling test, so a loop over locales goes on
  // to its next call. An empty variable counts as unset.
  if (!modules || !*modules) GTEST_SKIP() << "ZV_NODE_MODULES is not set";
  std::string command = std::string("node '") + ZV_SOURCE_DIR + "/lib/fluent/testdata/fluent_oracle.js' '" + modules +
                        "' '" + std::string(locale) + "'";
  Bundle bundle(*langid::parse(locale));
  for (const auto& f : files) {
    command += " '" + f + "'";
    auto resource = std::make_shared<Resource>(parse_resource(read_file(f)));
    ASSERT_TRUE(resource->errors.empty()) << f << ": " << resource->errors.front().message;
    ASSERT_TRUE(bundle.add_resource(resource).has_value()) << f;
  }
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  // The pipe is drained before pclose(), so the child cannot block on a full pipe while we wait
  // for it to exit.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0) << "the reference formatter failed: " << command;

  std::istringstream lines(output);
  std::size_t compared = 0;
  for (std::string line; std::getline(lines, line);) {
    auto row = nlohmann::json::parse(line);
    const std::string id = row["id"];
    FluentArgs args;
    if (!row["n"].is_null()) {
      double n = row["n"];
      // Plural rules count fraction digits, so a whole 3 gets 0 and 1.5 gets 1.
      FluentNumber number{n, static_cast<std::uint8_t>(n == static_cast<double>(static_cast<long long>(n)) ? 0 : 1)};
      // One number goes in under all these names, so a message may use whichever it likes.
      for (const char* name : {"min", "current", "total", "count", "n"}) args.set(name, number);
    }
    const Message* m = bundle.get_message(id);
    ASSERT_TRUE(m && m->value) << locale << " " << id;
    std::vector<FormatError> errors;
    std::string ours = bundle.format_pattern(*m->value, row["n"].is_null() ? nullptr : &args, errors);
    EXPECT_EQ(ours, row["value"].get<std::string>()) << locale << " " << id << " n=" << row["n"];
    // Compares whether there were errors, not their number or wording.
    EXPECT_EQ(errors.empty(), row["errors"].empty()) << locale << " " << id << " n=" << row["n"];
    ++compared;
  }
  // Without this, a script that prints nothing and exits with 0 would pass.
  EXPECT_GT(compared, 0u);
}

}  // namespace zv::fluent::testing
