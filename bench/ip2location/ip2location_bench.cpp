// Address lookups per second on a generated DB5 file of 200 000 IPv4 and 50 000 IPv6 rows,
// ours against ip2location-nodejs under node on the same file and addresses, and the ratio;
// both sides are wall-clock rates.

#include <benchmark/benchmark.h>

#include "bench/support/reference_run.hpp"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/ip2location/database.hpp"
#include "lib/ip2location/test_db.hpp"
#include "src/core/request_context/client_location.hpp"

namespace {

namespace db = zv::ip2location::test_db;
namespace fs = std::filesystem;

// The generated file, the opened database and the addresses, shared by both benchmarks and the
// node run so that all work on the same data. The directory lives as long as this object.
struct Fixture {
  fs::path dir;
  fs::path file;
  // Optional because the database can be opened only after the constructor body has written the
  // file.
  std::optional<zv::ip2location::Database> database;
  std::vector<std::string> addresses;

  Fixture() {
    db::RandomSet set = db::random_set(20261215, 200000, 50000, 10000);
    std::string pattern = (fs::temp_directory_path() / "zv-ip2location-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place and creates the directory, hence the writable
    // string.
    dir = ::mkdtemp(pattern.data());
    file = dir / "db5.bin";
    if (!db::write(file, db::build(set.rows))) std::abort();
    auto opened = zv::ip2location::Database::open(file);
    if (!opened) std::abort();
    database.emplace(std::move(*opened));
    addresses = std::move(set.addresses);
  }
  ~Fixture() { fs::remove_all(dir); }
};

// Built on the first call, which the benchmarks make before their timed loops, and destroyed at
// program exit. The files are therefore still there when main starts node.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Lookup(benchmark::State& state) {
  auto& f = fixture();
  std::size_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.database->lookup(std::string_view(f.addresses[n])));
    // Goes round the list however many iterations run: with 3 addresses n takes 0, 1, 2, 0. The
    // list must not be empty, as the first access comes before this test.
    if (++n == f.addresses.size()) n = 0;
  }
  // One lookup per iteration, so items per second are lookups per second, by the wall clock
  // because of UseRealTime.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Lookup)->UseRealTime();

// What the client-location layer does per request: the lookup and the owned place.
void BM_LocateClient(benchmark::State& state) {
  auto& f = fixture();
  std::size_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zv::request_context::locate_client(*f.database, f.addresses[n]));
    if (++n == f.addresses.size()) n = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LocateClient)->UseRealTime();


// Negative values mean not measured; main tests the rate before it divides by it.
struct NodeResult {
  double rate = -1;
  long mismatches = -1;
};

// ip2location-nodejs on the same file and addresses; rate -1 when node or the module is missing.
NodeResult nodejs_rate() {
  fs::path modules = zv::bench::node_modules(ZV_SOURCE_DIR);
  if (!fs::exists(modules / "ip2location-nodejs" / "package.json")) {
    std::printf("ip2location-nodejs not found under %s (scripts/deps.sh installs it)\n",
                modules.c_str());
    return {};
  }
  auto& f = fixture();
  // Lies in the fixture's directory and is removed along with it.
  const fs::path list = f.dir / "addresses.txt";
  {
    // The block closes the stream, and so flushes the list, before node is started to read it.
    std::ofstream out(list);
    for (const auto& address : f.addresses) {
      auto record = f.database->lookup(std::string_view(address));
      // Each line holds an address and our country code for it, or "?" where our lookup found
      // nothing, for the other side to compare with.
      out << address << ' ' << (record ? std::string(record->country_short) : "?") << '\n';
    }
  }
  const std::string command = "ZV_NODE_MODULES='" + modules.string() + "' node '" ZV_SOURCE_DIR
                              "/bench/ip2location/ip2location_nodejs_bench.js' '" +
                              f.file.string() + "' '" + list.string() + "'";
  NodeResult result;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    // Both numbers must be read. If only the rate was, the whole result goes back to -1 rather
    // than being reported without its mismatch count.
    if (std::fscanf(pipe, "lookups_per_second %lf mismatches %ld", &result.rate,
                    &result.mismatches) != 2)
      result = {};
    ::pclose(pipe);
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  zv::bench::RateReporter reporter;
  if (!zv::bench::run_benchmarks(argc, argv, reporter)) return 1;

  auto lookup = reporter.per_second.find("BM_Lookup");
  auto locate = reporter.per_second.find("BM_LocateClient");
  // A command-line filter can leave out one of the two, for example by selecting BM_Lookup alone;
  // then there is nothing to compare and node is not started.
  if (lookup == reporter.per_second.end() || locate == reporter.per_second.end()) return 0;
  // Runs after our benchmarks have finished, so the two sides do not compete for the processor.
  const NodeResult theirs = nodejs_rate();
  std::printf("ours lookup:            %.0f lookups/s\n", lookup->second);
  std::printf("ours lookup + place:    %.0f lookups/s\n", locate->second);
  if (theirs.rate <= 0) {
    std::printf("ip2location-nodejs:     not measured\n");
    return 0;
  }
  std::printf("ip2location-nodejs:     %.0f lookups/s (%ld of %zu answers differ from ours)\n",
              theirs.rate, theirs.mismatches, fixture().addresses.size());
  // Both ratios divide by the same node rate: 6000000 of ours against 1000000 gives 6.00. The
  // target is only printed and does not affect the exit code.
  std::printf("ratio ours/nodejs lookup: %.2f, lookup + place: %.2f (target at least 5)\n",
              lookup->second / theirs.rate, locate->second / theirs.rate);
  return 0;
}
