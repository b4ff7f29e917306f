// Encoding a full export batch (512 spans or log records) as the export threads do.
#include "lib/otlp/messages.hpp"

#include <benchmark/benchmark.h>

namespace zv::otlp {
namespace {

// Times the encoding of one batch of 512 spans and one of 512 log records, both under the same
// resource and scope. Each batch is filled before the timed loop and encoded again unchanged in
// each iteration, so only the encoder and its output buffer are measured. Rates are per span or
// record, not per batch.
const Resource kResource{{{"service.name", std::string("zaved-ozizer")},
                          {"service.version", std::string("0.1.0")},
                          {"deployment.environment", std::string("production")}}};
const Scope kScope{"zaved-ozizer", ""};

void BM_EncodeSpanBatch(benchmark::State& state) {
  std::vector<SpanData> spans(512);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    auto& s = spans[i];
    // The cast keeps the low eight bits, so neighbours differ but ids repeat every 256 spans: i =
    // 0 and i = 256 both fill with 1.
    s.trace_id.fill(static_cast<std::uint8_t>(i + 1));
    s.span_id.fill(static_cast<std::uint8_t>(i + 2));
    s.name = "http.request";
    s.kind = SpanKind::server;
    s.start_time_unix_nano = 1700000000000000000ull + i;
    // 47,000,000 ns is 47 ms, in step with the duration_ms attribute below.
    s.end_time_unix_nano = s.start_time_unix_nano + 47000000;
    s.attributes = {{"http.method", std::string("GET")}, {"http.path", std::string("/en/index.html")},
                    {"duration_ms", std::int64_t{47}}};
    s.flags = 0x101;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = encode_traces(kResource, kScope, spans);
    bytes = out.size();
    // Without this the compiler could drop encoding work whose result goes unused.
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(spans.size()));
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeSpanBatch);

void BM_EncodeLogBatch(benchmark::State& state) {
  std::vector<LogData> logs(512);
  for (auto& l : logs) {
    l.time_unix_nano = l.observed_time_unix_nano = 1700000000010000000ull;
    l.severity_number = 9;
    l.severity_text = "INFO";
    l.body = "Resuming existing session for job 1b4e28ba-2fa1-11d2-883f-0016d3cca427 at step 3";
    l.attributes = {{"target", std::string("server::add_offer::flow")},
                    {"code.filepath", std::string("src/add_offer/flow.cpp")},
                    {"code.lineno", std::int64_t{120}}};
  }
  for (auto _ : state) benchmark::DoNotOptimize(encode_logs(kResource, kScope, logs));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(logs.size()));
}
BENCHMARK(BM_EncodeLogBatch);

}  // namespace
}  // namespace zv::otlp

// Defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
