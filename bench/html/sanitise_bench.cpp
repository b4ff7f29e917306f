// Inputs per second of the HTML sanitiser over a table of typical and hostile wizard texts,
// ours against npm's sanitize-html under node with the same allow-list in the same run, and
// the ratio between them; both sides are wall-clock rates over whole rounds of the table.

#include <benchmark/benchmark.h>

#include "bench/support/reference_run.hpp"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/html/sanitise.hpp"

namespace {

std::string long_offer() {
  std::string text;
  for (int i = 0; i < 12; ++i)
    text += "<p>Weekly meet-up at the club, bring your own board &amp; clock. We play <b>rapid</b> and "
            "<i>blitz</i>, beginners welcome.</p>\n";
  return text;
}

const std::vector<std::string>& inputs() {
  static const std::vector<std::string> table = {
      // typical: hobby names, titles, offer texts
      "Chess",
      "Bouldering in the old quarry",
      "Looking for a partner to practise Spanish conversation twice a week, in a café near the station.",
      "<p>Sunday rides, 60&nbsp;km, easy pace.</p><p>Meeting point: <b>the fountain</b>.</p>",
      "Guitar lessons & jam sessions - \xc3\xa9l\xc3\xa8ves bienvenus! 1 < 2",
      "<ul><li>Board games</li><li>Snacks</li><li>Good company</li></ul>",
      "See <a href=\"https://example.org/club\" target=\"_blank\">our page</a> or mail <a "
      "href=\"mailto:club@example.org\">us</a>.",
      long_offer(),
      // hostile
      "<script>alert(document.cookie)</script>Free lessons",
      "<img src=x onerror=alert(1)><a href=\"javascript:alert(1)\">click</a>",
      "<a href=\" JaVa&#x09;Script:alert(1)\" onclick=\"x()\" style=\"color:red\">x</a>",
      "<div><p>unclosed <b>bold <i>both</div>after<table><td>cell",
      "<svg><a href=\"x\">svg</a><style>*{}</style></svg><!-- hidden --><iframe src=//x>in</iframe>",
      "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
  };
  return table;
}

void BM_SanitiseTable(benchmark::State& state) {
  const auto& table = inputs();
  std::string out;
  for (auto _ : state) {
    for (const auto& text : table) {
      out.clear();
      zv::html::sanitise_html(text, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(table.size()));
}
BENCHMARK(BM_SanitiseTable)->UseRealTime();

// sanitize-html's rate on the same table, or a negative value when node or the package is missing.
double sanitize_html_rate() {
  std::filesystem::path modules = zv::bench::node_modules(ZV_SOURCE_DIR);
  if (!std::filesystem::exists(modules / "sanitize-html" / "package.json")) {
    std::printf("sanitize-html not found under %s (scripts/deps.sh installs it)\n", modules.c_str());
    return -1;
  }
  auto file = std::filesystem::temp_directory_path() / ("zv-sanitise-bench-" + std::to_string(::getpid()) + ".json");
  std::ofstream(file) << nlohmann::json(inputs()).dump();
  const double rate = zv::bench::node_rate(ZV_SOURCE_DIR, "bench/html/sanitize_html_bench.js", file, "inputs_per_second");
  std::filesystem::remove(file);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  zv::bench::RateReporter reporter;
  if (!zv::bench::run_benchmarks(argc, argv, reporter)) return 1;

  auto ours = reporter.per_second.find("BM_SanitiseTable");
  if (ours == reporter.per_second.end()) return 0;
  double theirs = sanitize_html_rate();
  std::printf("ours          : %.0f inputs/s\n", ours->second);
  if (theirs <= 0) {
    std::printf("sanitize-html : not measured\n");
    return 0;
  }
  std::printf("sanitize-html : %.0f inputs/s\n", theirs);
  std::printf("ratio ours/sanitize-html: %.2f (target at least 3)\n", ours->second / theirs);
  return 0;
}
