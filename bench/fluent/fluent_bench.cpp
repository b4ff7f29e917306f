// Our message formatter against the reference formatter (@fluent/bundle under node), on the
// shipped messages: a plain text, one argument, and the Russian plural select.

#include "lib/fluent/bundle.hpp"
#include "lib/fluent/parser.hpp"
#include "src/core/localization/fluent_resources.hpp"
#include "src/core/localization/fluent_translator.hpp"

#include <benchmark/benchmark.h>

#include "bench/support/reference_run.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <unistd.h>

namespace {

using namespace zv;

// Times format_to on patterns looked up beforehand, so parsing and message lookup stay outside the
// measured loops. Each locale's bundle is built once from its three resources and shared by the
// cases that use it. After our cases finish, main runs the node script and matches its timings to
// ours by case name, so a case known to one side only is left out of the table.
std::unique_ptr<fluent::Bundle> bundle_of(std::string_view locale) {
  auto bundle = std::make_unique<fluent::Bundle>(*langid::parse(locale));
  for (auto kind : {localization::ResourceKind::Main, localization::ResourceKind::Home, localization::ResourceKind::Offer}) {
    auto r = std::make_shared<fluent::Resource>(fluent::parse_resource(localization::fluent_resource(locale, kind)));
    // Stops the program rather than time a bundle with messages missing.
    if (!r->errors.empty() || !bundle->add_resource(r)) std::abort();
  }
  return bundle;
}

// Built on the first call, which happens while format_loop's arguments are evaluated and so before
// timing starts.
const fluent::Bundle& en() {
  static auto b = bundle_of("en");
  return *b;
}
const fluent::Bundle& ru() {
  static auto b = bundle_of("ru");
  return *b;
}

fluent::FluentArgs number_arg(const char* name, double v) {
  fluent::FluentArgs a;
  a.set(name, fluent::FluentNumber{v, 0});
  return a;
}

void format_loop(benchmark::State& state, const fluent::Bundle& bundle, std::string_view id,
                 const std::vector<fluent::FluentArgs>& args) {
  // The id must name a message that has a value, as both are dereferenced directly.
  const fluent::Pattern& pattern = *bundle.get_message(id)->value;
  std::vector<fluent::FormatError> errors;
  // Shared by all iterations, so constructing the string is not timed.
  std::string buffer;
  if (args.empty()) {
    for (auto _ : state) benchmark::DoNotOptimize(bundle.format_to(pattern, nullptr, errors, buffer));
  } else {
    std::size_t i = 0;
    for (auto _ : state) {
      benchmark::DoNotOptimize(bundle.format_to(pattern, &args[i], errors, buffer));
      // Cycles through the argument sets by comparison, which keeps a division out of the timed
      // loop: three sets give 0, 1, 2, 0.
      if (++i == args.size()) i = 0;
    }
  }
  // Errors gather during the run and are checked here, outside the timing; the first one marks the
  // case as failed.
  if (!errors.empty()) state.SkipWithError(errors.front().message.c_str());
}

void plain(benchmark::State& state) { format_loop(state, en(), "page-not-found", {}); }
void one_argument(benchmark::State& state) {
  format_loop(state, en(), "hobby-step-custom-too-short", {number_arg("min", 3)});
}
void russian_plural(benchmark::State& state) {
  // In Russian 1, 3 and 5 fall into the plural categories one, few and many, so the loop keeps
  // switching between them.
  format_loop(state, ru(), "min-symbols", {number_arg("count", 1), number_arg("count", 3), number_arg("count", 5)});
}
// The whole server-side call (negotiation, lookup, argument text) for reference; no node twin.
void translator_russian_plural(benchmark::State& state) {
  auto t = *localization::FluentTranslator::create("ru");
  const char* args[] = {"count:1", "count:3", "count:5"};
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(t->translate_with_args("min-symbols", args[i++ % 3]));
}

// The function names become the case names, and the node script has to print the same ones to be
// matched.
BENCHMARK(plain);
BENCHMARK(one_argument);
BENCHMARK(russian_plural);
BENCHMARK(translator_russian_plural);


std::map<std::string, double> reference_timings() {
  std::map<std::string, double> out;
  std::string modules = zv::bench::node_modules(ZV_SOURCE_DIR).string();
  std::string command = "node '" ZV_SOURCE_DIR "/bench/fluent/fluent_bundle_bench.js' '" ZV_SOURCE_DIR "/locales' '" +
                        modules + "'";
  // popen starts a shell, so it can succeed even without node; the map then stays empty, as it
  // does when popen fails.
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  // Room for the 63 characters that %63s may store, plus the terminating null.
  char name[64];
  double value;
  while (std::fscanf(pipe, "%63s %lf", name, &value) == 2) out[name] = value;
  pclose(pipe);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  zv::bench::RateReporter collector;
  // Our cases finish before node starts, so the two do not compete for the processor.
  if (!zv::bench::run_benchmarks(argc, argv, collector)) return 1;
  auto reference = reference_timings();
  if (reference.empty()) {
    std::printf("reference formatter did not run (node and @fluent/bundle are needed)\n");
    return 1;
  }
  std::printf("\n%-16s %12s %16s %8s\n", "case", "ours ns", "fluent.js ns", "ratio");
  for (const auto& [name, theirs] : reference) {
    auto ours = collector.ns_per_iteration.find(name);
    // Skips cases that did not run on our side, for instance because of a command-line filter.
    if (ours == collector.ns_per_iteration.end()) continue;
    // Above 1 means ours is faster: 900 ns against our 300 ns prints 3.0x.
    std::printf("%-16s %12.1f %16.1f %7.1fx\n", name.c_str(), ours->second, theirs, theirs / ours->second);
  }
  return 0;
}
