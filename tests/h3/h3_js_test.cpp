// Our cells against h3-js on some thirty thousand seeded points (uniform, poles,
// antimeridian, pentagon surroundings, cell corners) at every resolution 0 to 15.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/h3/h3.hpp"

namespace {

// The script's whole output, or nullopt if it could not be run to a clean exit.
std::optional<std::string> run_oracle(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // Comes after the output was read to its end, because pclose waits for the script to finish. Its
  // status tells a complete run from one that broke off after printing part of its lines.
  int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

double parse_double(const std::string& text) {
  double v = 0;
  // from_chars ignores the locale and gives the nearest double. Comparing end with the end of the
  // text refuses leftovers such as the x in "1.5x".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  EXPECT_TRUE(ec == std::errc() && end == text.data() + text.size()) << text;
  return v;
}

TEST(H3Js, MatchesH3JsEverywhere) {
  const char* modules = std::getenv("ZV_NODE_MODULES");
  if (modules == nullptr) GTEST_SKIP() << "ZV_NODE_MODULES is not set";
  if (!std::filesystem::exists(std::filesystem::path(modules) / "h3-js" / "package.json"))
    GTEST_SKIP() << "h3-js is not installed under " << modules;
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";

  auto out = run_oracle("node '" ZV_SOURCE_DIR "/tests/h3/h3_oracle.js'");
  ASSERT_TRUE(out.has_value()) << "the h3-js script failed";

  std::istringstream lines(*out);
  std::string line;
  std::size_t points = 0;
  // Filled from the script's closing "points" line. If the output breaks off before that line,
  // this stays 0 and the comparison after the loop fails.
  std::size_t announced = 0;
  int failures = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string kind, lat_text, lng_text;
    fields >> kind;
    if (kind == "points") {
      fields >> announced;
      break;
    }
    fields >> lat_text >> lng_text;
    double lat = parse_double(lat_text);
    double lng = parse_double(lng_text);
    // All resolutions of the point in one call. The run starts at 0, so index and resolution
    // agree, and each entry is held against the single-cell call as well as h3-js.
    auto run = h3::lat_lng_to_cells(lat, lng, 0, h3::kMaxResolution);
    ASSERT_TRUE(run.has_value()) << line;
    for (int res = 0; res <= h3::kMaxResolution; ++res) {
      std::string want;
      fields >> want;
      auto got = h3::lat_lng_to_cell(lat, lng, res);
      ASSERT_TRUE(got.has_value()) << line;
      // The count goes up for each mismatch, but just the first 20 are printed, so a broken build
      // does not flood the log.
      if ((h3::cell_to_string(*got) != want || (*run)[res] != *got) && ++failures <= 20) {
        ADD_FAILURE() << kind << " " << lat_text << "," << lng_text << " res " << res << ": h3-js " << want
                      << ", ours " << h3::cell_to_string(*got) << " / run " << h3::cell_to_string((*run)[res]);
      }
    }
    // A failed read leaves the stream failed, so this one check covers the coordinates and every
    // cell of the line.
    ASSERT_TRUE(fields) << "short line: " << line;
    ++points;
  }
  EXPECT_EQ(points, announced) << "the script's output was cut short";
  EXPECT_GT(points, 30000u);
  EXPECT_EQ(failures, 0);
}

}  // namespace
