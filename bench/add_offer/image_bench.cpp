// The stored picture of the final wizard step: a 1920 x 1080 PNG cropped in full to 16:9 and
// encoded as lossless WebP, against libwebp's own command-line tool doing the same from the
// same file at the same encoder effort (a process per picture, as the tool is used). Both CPU
// time and wall time are compared; this program runs on the server's allocator.

#include "src/add_offer/image_fixtures.hpp"
#include "src/add_offer/image_processing.hpp"
#include "support/reference_run.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace zv::add_offer;
namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

// Smooth shading with sensor-like noise: harder for a lossless coder than flat test patterns.
Raster photo_like() {
  Raster raster{kWidth, kHeight, PixelLayout::Rgb8, std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight * 3)};
  std::uint32_t seed = 12345;
  auto noise = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int>(seed >> 28) - 8;
  };
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const double v = 128 + 60 * std::sin(x / 97.0) + 40 * std::cos(y / 53.0) + 20 * std::sin((x + y) / 23.0);
      const int n = noise();
      const int samples[] = {static_cast<int>(v) + n, static_cast<int>(v * 0.8 + 30) + n, static_cast<int>(255 - v) + n};
      for (int s : samples) raster.pixels[i++] = static_cast<std::uint8_t>(std::clamp(s, 0, 255));
    }
  }
  return raster;
}

struct Fixture {
  fs::path dir;
  fs::path png_path;
  fs::path webp_path;
  std::shared_ptr<const std::string> png;
  Fixture() {
    char pattern[] = "/tmp/zv-image-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    png_path = dir / "picture.png";
    webp_path = dir / "picture.webp";
    png = std::make_shared<const std::string>(fixtures::write_png(photo_like()));
    std::ofstream(png_path, std::ios::binary) << *png;
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void process_step4_image_1080p(benchmark::State& state) {
  auto& f = fixture();
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    Step4FormData form{"image/png", f.png, 0, 0, kWidth, kHeight};
    auto result = process_step4_image("bench", std::move(form), 16.0 / 9.0);
    if (!result) {
      state.SkipWithError("processing failed");
      return;
    }
    out_bytes = result->bytes->size();
  }
  state.counters["input_bytes"] = static_cast<double>(f.png->size());
  state.counters["output_bytes"] = static_cast<double>(out_bytes);
}

// The two halves of it, to see where the time goes.
void decode_png_1080p(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(decode_image(ImageFormat::Png, *f.png));
}
void encode_webp_1080p(benchmark::State& state) {
  auto decoded = decode_image(ImageFormat::Png, *fixture().png);
  for (auto _ : state) benchmark::DoNotOptimize(encode_webp_lossless(*decoded));
}

void cwebp_lossless_crop_1080p(benchmark::State& state) {
  auto& f = fixture();
  const auto effort = kStep4WebpEncoding;
  std::vector<std::string> args = {"cwebp", "-quiet", "-lossless", "-exact",
                                   "-m", std::to_string(effort.method), "-q", fmt::format("{}", effort.quality),
                                   "-crop", "0", "0", std::to_string(kWidth), std::to_string(kHeight),
                                   f.png_path.string(), "-o", f.webp_path.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  double wall_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "cwebp", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("cwebp not found (Debian package webp)");
      return;
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("cwebp failed");
      return;
    }
    wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The tool's own CPU time (user and system) is its iteration time: on a shared machine it
    // varies far less than the wall clock.
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    state.SetIterationTime(seconds(usage.ru_utime) + seconds(usage.ru_stime));
  }
  state.counters["wall_ms"] = wall_seconds * 1e3 / static_cast<double>(state.iterations());
  state.counters["input_bytes"] = static_cast<double>(f.png->size());
  state.counters["output_bytes"] = static_cast<double>(fs::file_size(f.webp_path));
}

BENCHMARK(decode_png_1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(encode_webp_1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
// Repetitions of the two run interleaved, so a busy neighbour on the machine slows both alike;
// the comparison takes each one's median.
BENCHMARK(process_step4_image_1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(15);
BENCHMARK(cwebp_lossless_crop_1080p)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(0.5)->Repetitions(15);

struct Medians {
  double cpu_ms = 0;
  double wall_ms = 0;
};

class MedianReporter : public zv::bench::RateReporter {
 public:
  std::map<std::string, Medians> medians;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median" || run.iterations <= 0) continue;
      const double n = static_cast<double>(run.iterations);
      auto& m = medians[run.run_name.function_name];
      if (auto wall = run.counters.find("wall_ms"); wall != run.counters.end()) {
        m = {run.real_accumulated_time / n * 1e3, wall->second.value};  // manual time: the tool's CPU
      } else {
        m = {run.cpu_accumulated_time / n * 1e3, run.real_accumulated_time / n * 1e3};
      }
    }
    RateReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  MedianReporter collector;
  if (!zv::bench::run_benchmarks(count, args.data(), collector)) return 1;
  const auto ours = collector.medians.find("process_step4_image_1080p");
  const auto theirs = collector.medians.find("cwebp_lossless_crop_1080p");
  if (ours == collector.medians.end() || theirs == collector.medians.end()) return 0;
  const auto& a = ours->second;
  const auto& b = theirs->second;
  std::printf("\neffort: lossless, method %d, quality %g, exact\n", kStep4WebpEncoding.method, kStep4WebpEncoding.quality);
  std::printf("median CPU:  ours %.1f ms, cwebp %.1f ms: %.2fx its speed\n", a.cpu_ms, b.cpu_ms, b.cpu_ms / a.cpu_ms);
  std::printf("median wall: ours %.1f ms, cwebp %.1f ms: %.2fx its speed\n\n", a.wall_ms, b.wall_ms, b.wall_ms / a.wall_ms);
  return 0;
}
