// Cells per second at resolution 8 for a fixed set of points, ours against h3-js under node
// in the same run, and the ratio between them. The listing path (resolutions 3 to 8 of one
// point) is measured too.

#include <benchmark/benchmark.h>

#include "bench/support/reference_run.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "lib/h3/h3.hpp"

namespace {

struct Point {
  double lat, lng;
};

// Uniform over the sphere from a fixed seed, so every run measures the same points.
const std::vector<Point>& points() {
  static const std::vector<Point> pts = [] {
    std::mt19937_64 gen(20240611);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<Point> v(10000);
    for (auto& p : v) {
      p.lat = std::asin(2 * u(gen) - 1) * 180 / std::numbers::pi;
      p.lng = u(gen) * 360 - 180;
    }
    return v;
  }();
  return pts;
}

void BM_LatLngToCellRes8(benchmark::State& state) {
  const auto& pts = points();
  std::size_t n = 0;
  for (auto _ : state) {
    const Point& p = pts[n];
    benchmark::DoNotOptimize(h3::lat_lng_to_cell(p.lat, p.lng, 8));
    if (++n == pts.size()) n = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall-clock rates, as node measures h3-js.
BENCHMARK(BM_LatLngToCellRes8)->UseRealTime();

void BM_LatLngToCellsRes3To8(benchmark::State& state) {
  const auto& pts = points();
  std::size_t n = 0;
  for (auto _ : state) {
    const Point& p = pts[n];
    benchmark::DoNotOptimize(h3::lat_lng_to_cells(p.lat, p.lng, 3, 8));
    if (++n == pts.size()) n = 0;
  }
  state.SetItemsProcessed(state.iterations() * 6);
}
BENCHMARK(BM_LatLngToCellsRes3To8)->UseRealTime();

// Keeps every benchmark's rate to compare with h3-js after the run.

// h3-js's rate on the same points, or a negative value when node or h3-js is not there.
double h3js_rate() {
  std::filesystem::path modules = zv::bench::node_modules(ZV_SOURCE_DIR);
  if (!std::filesystem::exists(modules / "h3-js" / "package.json")) {
    std::printf("h3-js not found under %s (scripts/deps.sh installs it)\n", modules.c_str());
    return -1;
  }
  auto file = std::filesystem::temp_directory_path() / ("zv-h3-bench-" + std::to_string(::getpid()) + ".txt");
  {
    std::ofstream out(file);
    out.precision(17);
    for (const auto& p : points()) out << p.lat << ' ' << p.lng << '\n';
  }
  const double rate = zv::bench::node_rate(ZV_SOURCE_DIR, "bench/h3/h3js_bench.js", file, "cells_per_second");
  std::filesystem::remove(file);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  zv::bench::RateReporter reporter;
  if (!zv::bench::run_benchmarks(argc, argv, reporter)) return 1;

  auto ours = reporter.per_second.find("BM_LatLngToCellRes8");
  if (ours == reporter.per_second.end()) return 0;
  double theirs = h3js_rate();
  std::printf("ours  res 8: %.0f cells/s\n", ours->second);
  if (theirs <= 0) {
    std::printf("h3-js res 8: not measured\n");
    return 0;
  }
  std::printf("h3-js res 8: %.0f cells/s\n", theirs);
  std::printf("ratio ours/h3-js: %.2f (target at least 3)\n", ours->second / theirs);
  return 0;
}
