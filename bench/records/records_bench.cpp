// The strict answer readers against nlohmann::json's DOM parse of the same bodies: reading
// straight into the typed record should cost no more than building a DOM (ratio >= 1).

#include "src/pipeline/records/records.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/support/reference_run.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace zv::pipeline;

// Times two readers on six sample service answers, one straight into a typed record and one into a
// generic DOM. The bodies are built or written out as constants before main starts, so making them
// is not part of any timing. The templates ours and dom hold the two timed loops, and thin
// wrappers bind each to a body and, for ours, a record type. main runs the benchmarks through a
// collector and then pairs the results by name, which is why the wrappers have to be called ours_
// and dom_ followed by the same suffix.
std::string moderation_body() {
  const char* names[] = {"harassment", "harassment/threatening", "hate", "hate/threatening", "illicit",
                         "illicit/violent", "self-harm", "self-harm/instructions", "self-harm/intent", "sexual",
                         "sexual/minors", "violence", "violence/graphic"};
  std::string categories, scores, applied;
  for (const char* n : names) {
    // The three lists grow in step, so testing one is enough to leave the separator out before the
    // first name. The comma operators put all three appends under the one condition.
    if (!categories.empty()) categories += ", ", scores += ", ", applied += ", ";
    categories += fmt::format(R"("{}": false)", n);
    scores += fmt::format(R"("{}": 1.2102959491236e-05)", n);
    applied += fmt::format(R"("{}": ["text"])", n);
  }
  // Doubled braces are literal ones in a fmt string, so {{{}}} is an opening brace, the inserted
  // list and a closing brace.
  return fmt::format(R"({{"id": "modr-970d409ef3bef3b70c73d8232df86e7d", "model": "omni-moderation-latest",
    "results": [{{"flagged": false, "categories": {{{}}}, "category_scores": {{{}}},
    "category_applied_input_types": {{{}}}}}]}})",
                     categories, scores, applied);
}

// Four entries of 768 numbers, 3,072 in all, which makes this the body where number parsing weighs
// most. The values climb from -0.0123456789 in steps of 0.0001 and are the same in each entry;
// just the index differs.
std::string embedding_body() {
  std::string out = R"({"object": "list", "model": "m2-bert-80M-8k-retrieval", "data": [)";
  for (int d = 0; d < 4; ++d) {
    out += fmt::format(R"({}{{"object": "embedding", "index": {}, "embedding": [)", d ? ", " : "", d);
    for (int i = 0; i < 768; ++i) out += fmt::format("{}{}", i ? ", " : "", -0.0123456789 + i * 1.0e-4);
    out += "]}";
  }
  return out + R"(], "usage": {"prompt_tokens": 12, "total_tokens": 12}})";
}

const std::string kModeration = moderation_body();
const std::string kEmbedding = embedding_body();
const std::string kLakera =
    R"({"payload": [], "breakdown": [], "flagged": false, "results": [)"
    R"({"project_id": "project-1", "policy_id": "policy-lakera-default", "detector_id": "detector-lakera-pinj",)"
    R"( "detector_type": "prompt_attack", "result": "l5_unlikely", "custom_matched": false},)"
    R"({"project_id": "project-1", "policy_id": "policy-lakera-default", "detector_id": "detector-lakera-moderation",)"
    R"( "detector_type": "moderated_content/hate", "result": "l4_less_likely", "custom_matched": false}]})";
const std::string kLanguagelayer =
    R"({"success": true, "results": [{"language_code": "en", "language_name": "English", "probability": 83.5181,)"
    R"( "percentage": 100, "reliable_result": true}, {"language_code": "de", "language_name": "German",)"
    R"( "probability": 12.1, "percentage": 14.5, "reliable_result": false}]})";
// The text field holds JSON inside a string. The literals are raw, so its backslashes stay in the
// body and both readers have to unescape them.
const std::string kGemini =
    R"({"candidates": [{"content": {"parts": [{"text": "{\"is_relevant\": true, \"reason\": \"The offer describes )"
    R"(watercolour lessons, which is painting.\"}"}], "role": "model"}, "finishReason": "STOP", "index": 0}],)"
    R"( "usageMetadata": {"promptTokenCount": 211, "candidatesTokenCount": 24, "totalTokenCount": 235},)"
    R"( "modelVersion": "gemini-2.0-flash"})";
const std::string kChat =
    R"({"id": "chatcmpl-1", "object": "chat.completion", "created": 1718000000, "model": "gpt-4o-mini", "choices": [)"
    R"({"index": 0, "message": {"role": "assistant", "content": "{\"is_valid\": true, \"is_duplicate\": false,)"
    R"( \"duplicate_name\": null, \"confidence\": 0.92, \"reason\": \"A recognised pastime.\"}", "refusal": null},)"
    R"( "logprobs": null, "finish_reason": "stop"}], "usage": {"prompt_tokens": 310, "completion_tokens": 40}})";

// T cannot be deduced from the arguments, so each wrapper names its record type.
template <typename T>
void ours(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto r = zv::json_reader::read<T>(body);
    // A rejected body ends the benchmark with the reader's message; otherwise the time of an early
    // failure would pass for a fast read.
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      return;
    }
    // Keeps the compiler from dropping a result that is not used. The record is also destroyed
    // within the iteration, so freeing it is timed, as it is for the DOM.
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// Needs no check of the result, because parse throws on malformed input instead of returning an
// error.
void dom(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The registration macro takes a function with the state as its one parameter, and that function's
// name becomes the benchmark's name.
void ours_moderation(benchmark::State& s) { ours<OmniModerationResponse>(s, kModeration); }
void dom_moderation(benchmark::State& s) { dom(s, kModeration); }
void ours_lakera(benchmark::State& s) { ours<LakeraDetectionResponse>(s, kLakera); }
void dom_lakera(benchmark::State& s) { dom(s, kLakera); }
void ours_languagelayer(benchmark::State& s) { ours<LanguagelayerResponse>(s, kLanguagelayer); }
void dom_languagelayer(benchmark::State& s) { dom(s, kLanguagelayer); }
void ours_gemini(benchmark::State& s) { ours<GeminiResponse>(s, kGemini); }
void dom_gemini(benchmark::State& s) { dom(s, kGemini); }
void ours_chat(benchmark::State& s) { ours<OpenAIChatCompletionsResponse>(s, kChat); }
void dom_chat(benchmark::State& s) { dom(s, kChat); }
void ours_embedding(benchmark::State& s) { ours<BatchEmbeddingResponse>(s, kEmbedding); }
void dom_embedding(benchmark::State& s) { dom(s, kEmbedding); }

BENCHMARK(ours_moderation);
BENCHMARK(dom_moderation);
BENCHMARK(ours_lakera);
BENCHMARK(dom_lakera);
BENCHMARK(ours_languagelayer);
BENCHMARK(dom_languagelayer);
BENCHMARK(ours_gemini);
BENCHMARK(dom_gemini);
BENCHMARK(ours_chat);
BENCHMARK(dom_chat);
BENCHMARK(ours_embedding);
BENCHMARK(dom_embedding);

}  // namespace

int main(int argc, char** argv) {
  zv::bench::RateReporter collector;
  if (!zv::bench::run_benchmarks(argc, argv, collector)) return 1;
  std::printf("\n%-14s %12s %12s %8s\n", "answer", "reader ns", "DOM ns", "ratio");
  // These are the suffixes of the wrapper names; a new pair of benchmarks shows up in the table
  // once its suffix is added here.
  for (const char* name : {"moderation", "lakera", "languagelayer", "gemini", "chat", "embedding"}) {
    auto mine = collector.ns_per_iteration.find(std::string("ours_") + name);
    auto theirs = collector.ns_per_iteration.find(std::string("dom_") + name);
    // Leaves out an answer when either half is absent, for instance after a benchmark filter on
    // the command line.
    if (mine == collector.ns_per_iteration.end() || theirs == collector.ns_per_iteration.end()) continue;
    // DOM time over reader time, so above 1 the reader is faster: 3,000 ns against 1,500 ns prints
    // 2.00x.
    std::printf("%-14s %12.1f %12.1f %7.2fx\n", name, mine->second, theirs->second, theirs->second / mine->second);
  }
  return 0;
}
