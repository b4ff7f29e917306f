// Address lookups per second on a generated DB5 file of 200 000 IPv4 and 50 000 IPv6 rows,
// ours against ip2location-nodejs under node on the same file and addresses, and the ratio;
// both sides are wall-clock rates.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "lib/ip2location/database.hpp"
#include "lib/ip2location/test_db.hpp"
#include "src/core/request_context/client_location.hpp"

namespace {

namespace db = zv::ip2location::test_db;
namespace fs = std::filesystem;

struct Fixture {
  fs::path dir;
  fs::path file;
  std::optional<zv::ip2location::Database> database;
  std::vector<std::string> addresses;

  Fixture() {
    std::mt19937_64 random(20261215);
    std::vector<db::Place> places;
    for (int i = 0; i < 400; ++i) {
      const std::string code{static_cast<char>('A' + i % 26), static_cast<char>('A' + i / 26)};
      places.push_back({code, "Country " + code, "Region " + std::to_string(i),
                        "City " + std::to_string(i), static_cast<float>(i % 180) - 90.0f,
                        static_cast<float>(i % 360) - 180.0f});
    }
    auto place = [&](std::size_t i) { return i % 10 == 0 ? db::Place{} : places[i % places.size()]; };

    db::Rows rows;
    std::set<std::uint32_t> v4_starts{0};
    while (v4_starts.size() < 200000) v4_starts.insert(static_cast<std::uint32_t>(random()));
    std::size_t i = 0;
    for (std::uint32_t from : v4_starts) rows.v4.push_back({from, place(i++)});
    std::set<unsigned __int128> v6_starts{0};
    while (v6_starts.size() < 50000) {
      // Most of the IPv6 rows sit in 2000::/4, where real allocations are.
      unsigned __int128 value = (static_cast<unsigned __int128>(random()) << 64) | random();
      v6_starts.insert((value >> 4) | (static_cast<unsigned __int128>(2) << 124));
    }
    for (unsigned __int128 from : v6_starts) rows.v6.push_back({from, place(i++)});

    std::string pattern = (fs::temp_directory_path() / "zv-ip2location-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    file = dir / "db5.bin";
    if (!db::write(file, db::build(rows))) std::abort();
    auto opened = zv::ip2location::Database::open(file);
    if (!opened) std::abort();
    database.emplace(std::move(*opened));

    char text[INET6_ADDRSTRLEN];
    for (int n = 0; n < 10000; ++n) {
      const int kind = n % 10;
      if (kind < 8) {
        std::uint32_t v4 = htonl(static_cast<std::uint32_t>(random()));
        ::inet_ntop(AF_INET, &v4, text, sizeof text);
        addresses.push_back(kind == 7 ? std::string("::ffff:") + text : text);
      } else {
        unsigned char v6[16];
        for (auto& b : v6) b = static_cast<unsigned char>(random());
        v6[0] = static_cast<unsigned char>(0x20 | (v6[0] & 0x0f));
        ::inet_ntop(AF_INET6, v6, text, sizeof text);
        addresses.push_back(text);
      }
    }
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Lookup(benchmark::State& state) {
  auto& f = fixture();
  std::size_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.database->lookup(std::string_view(f.addresses[n])));
    if (++n == f.addresses.size()) n = 0;
  }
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

class RateReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

struct NodeResult {
  double rate = -1;
  long mismatches = -1;
};

// ip2location-nodejs on the same file and addresses; rate -1 when node or the module is missing.
NodeResult nodejs_rate() {
  const char* env = std::getenv("ZV_NODE_MODULES");
  fs::path modules = env ? env : ZV_SOURCE_DIR "/tests/node/node_modules";
  if (!fs::exists(modules / "ip2location-nodejs" / "package.json")) {
    std::printf("ip2location-nodejs not found under %s (scripts/deps.sh installs it)\n",
                modules.c_str());
    return {};
  }
  auto& f = fixture();
  const fs::path list = f.dir / "addresses.txt";
  {
    std::ofstream out(list);
    for (const auto& address : f.addresses) {
      auto record = f.database->lookup(std::string_view(address));
      out << address << ' ' << (record ? std::string(record->country_short) : "?") << '\n';
    }
  }
  const std::string command = "ZV_NODE_MODULES='" + modules.string() + "' node '" ZV_SOURCE_DIR
                              "/bench/ip2location/ip2location_nodejs_bench.js' '" +
                              f.file.string() + "' '" + list.string() + "'";
  NodeResult result;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    if (std::fscanf(pipe, "lookups_per_second %lf mismatches %ld", &result.rate,
                    &result.mismatches) != 2)
      result = {};
    ::pclose(pipe);
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto lookup = reporter.rates.find("BM_Lookup");
  auto locate = reporter.rates.find("BM_LocateClient");
  if (lookup == reporter.rates.end() || locate == reporter.rates.end()) return 0;
  const NodeResult theirs = nodejs_rate();
  std::printf("ours lookup:            %.0f lookups/s\n", lookup->second);
  std::printf("ours lookup + place:    %.0f lookups/s\n", locate->second);
  if (theirs.rate <= 0) {
    std::printf("ip2location-nodejs:     not measured\n");
    return 0;
  }
  std::printf("ip2location-nodejs:     %.0f lookups/s (%ld of %zu answers differ from ours)\n",
              theirs.rate, theirs.mismatches, fixture().addresses.size());
  std::printf("ratio ours/nodejs lookup: %.2f, lookup + place: %.2f (target at least 5)\n",
              lookup->second / theirs.rate, locate->second / theirs.rate);
  return 0;
}
