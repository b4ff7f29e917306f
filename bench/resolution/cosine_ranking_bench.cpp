// The duplicate search's scoring: one query against 10,000 stored 768-dimensional vectors
// (cosine in f32, then the threshold and the ordering), against numpy's dot product of the same
// data with Debian's python3-numpy in the same run.

#include "bench/support/reference_run.hpp"
#include "src/pipeline/resolution/resolution_tasks.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <random>

namespace {

// Times a full ranking of one query vector against all stored vectors, then has a Python script
// time numpy on the same numbers. data() makes the vectors once and gives them to both sides, to
// the benchmark in memory and to the script through a temporary file. main runs the benchmark
// first, writes the file, reads the script's rate from its output and prints the two side by side.
constexpr std::size_t kRows = 10'000;
constexpr std::size_t kDims = 768;

struct Data {
  std::vector<float> query;
  std::vector<std::vector<float>> rows;
};

// Filled on the first call and shared afterwards. The fixed seed makes the vectors repeat from run
// to run with the same standard library.
const Data& data() {
  static const Data d = [] {
    std::mt19937 random(7);
    std::normal_distribution<float> normal;
    Data out;
    out.query.resize(kDims);
    for (auto& v : out.query) v = normal(random);
    out.rows.assign(kRows, std::vector<float>(kDims));
    for (auto& row : out.rows)
      for (auto& v : row) v = normal(random);
    return out;
  }();
  return d;
}

void BM_CosineRanking(benchmark::State& state) {
  const auto& d = data();
  const zv::db::Uuid id{};
  for (auto _ : state) {
    // The candidate list is rebuilt in each iteration because ranking takes it over by move, so
    // its construction is part of the time.
    const auto similarities = zv::pipeline::cosine_similarities(d.query, d.rows);
    std::vector<zv::pipeline::DuplicateCandidate> candidates;
    candidates.reserve(kRows);
    for (float s : similarities) candidates.push_back({{}, "en", id, s});
    auto ranked = zv::pipeline::rank_candidates(std::move(candidates), "en");
    benchmark::DoNotOptimize(ranked);
  }
  // One item is a whole ranking of 10,000 rows, not one row, so the rate means rankings per
  // second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CosineRanking)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  zv::bench::RateReporter reporter;
  if (!zv::bench::run_benchmarks(argc, argv, reporter)) return 1;
  const std::string path = "/tmp/zv_cosine_ranking_" + std::to_string(::getpid()) + ".f32";
  {
    std::ofstream out(path, std::ios::binary);
    const auto& d = data();
    // Raw floats in the machine's byte order without a header, query first. Each vector takes 768
    // * 4 = 3,072 bytes, and the script learns the shape from its arguments.
    out.write(reinterpret_cast<const char*>(d.query.data()), kDims * sizeof(float));
    for (const auto& row : d.rows) out.write(reinterpret_cast<const char*>(row.data()), kDims * sizeof(float));
  }
  const std::string output = zv::bench::command_output("/usr/bin/python3 '" ZV_SOURCE_DIR "/bench/resolution/numpy_dot.py' '" +
                                                       path + "' " + std::to_string(kRows) + " " + std::to_string(kDims));
  std::remove(path.c_str());
  // Stays negative unless the output begins with the expected word and a number, which is how a
  // failed script is told from a result.
  double numpy = -1;
  std::sscanf(output.c_str(), "per_second %lf", &numpy);
  const double ours = reporter.per_second["BM_CosineRanking"];
  if (numpy <= 0) {
    std::printf("numpy reference did not run: %s\n", output.c_str());
    return 0;
  }
  std::printf("cosine ranking %.1f/s, numpy dot %.1f/s, ratio %.2fx\n", ours, numpy, ours / numpy);
  return 0;
}
