// The stored picture of the final wizard step: a 1920 x 1080 PNG cropped in full to 16:9 and
// encoded as lossless WebP, against libwebp's own command-line tool doing the same from the
// same file at the same encoder effort (a process per picture, as the tool is used).

#include "src/add_offer/image_fixtures.hpp"
#include "src/add_offer/image_processing.hpp"
#include "support/reference_run.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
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
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, "cwebp", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("cwebp not found (Debian package webp)");
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("cwebp failed");
      return;
    }
  }
  state.counters["input_bytes"] = static_cast<double>(f.png->size());
  state.counters["output_bytes"] = static_cast<double>(fs::file_size(f.webp_path));
}

BENCHMARK(process_step4_image_1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(cwebp_lossless_crop_1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  zv::bench::RateReporter collector;
  if (!zv::bench::run_benchmarks(argc, argv, collector)) return 1;
  const auto ours = collector.ns_per_iteration.find("process_step4_image_1080p");
  const auto theirs = collector.ns_per_iteration.find("cwebp_lossless_crop_1080p");
  if (ours == collector.ns_per_iteration.end() || theirs == collector.ns_per_iteration.end()) return 0;
  std::printf("\neffort: lossless, method %d, quality %g, exact; speed against cwebp: %.2fx\n\n",
              kStep4WebpEncoding.method, kStep4WebpEncoding.quality, theirs->second / ours->second);
  return 0;
}
