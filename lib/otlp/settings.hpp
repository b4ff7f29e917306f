#pragma once
// The standard OTEL_* variables that shape the export: batch settings, exporter headers,
// time limits and compression, resource attributes, the sampler and the span attribute limit.
// Each reader takes the environment as a function so that tests need not touch the process's.

#include "lib/otlp/batch.hpp"
#include "lib/otlp/exporter.hpp"
#include "lib/otlp/messages.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::otlp {

using Getenv = std::function<std::optional<std::string>(const std::string& name)>;
Getenv process_env();
// A fixed set of variables (for tests and tools).
Getenv env_from(std::map<std::string, std::string> variables);

enum class Signal { traces, logs };

// "{base}/v1/traces" or "{base}/v1/logs", a trailing "/" of the base dropped first; nullopt when
// the base is not an absolute http or https URL with a host.
std::optional<std::string> signal_url(std::string_view base, Signal signal);

// Queue bound `buffer_size`; batch min(buffer_size, OTEL_BSP_/OTEL_BLRP_MAX_EXPORT_BATCH_SIZE or
// 512); schedule delay (5000 ms for spans, 1000 ms for logs) and export time-out (30000 ms)
// unless the variables say otherwise.
BatchOptions batch_options(Signal signal, std::size_t buffer_size, const Getenv& env);

// Headers from OTEL_EXPORTER_OTLP_HEADERS and the signal's own variable (which wins), then the
// configured ones; time-out and gzip from the OTEL_EXPORTER_OTLP_[signal_]TIMEOUT/COMPRESSION.
ExporterOptions exporter_options(Signal signal, std::string url,
                                 const std::vector<std::pair<std::string, std::string>>& configured_headers,
                                 const Getenv& env);

// "k1=v1,k2=v2" with percent-decoded values; nullopt on any malformed member.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_key_values(std::string_view text);

// `fixed` first (they win), then this SDK's own identification, then OTEL_RESOURCE_ATTRIBUTES
// (discarded whole when it does not decode) and OTEL_SERVICE_NAME where nothing above set a key.
Resource build_resource(const Attributes& fixed, const Getenv& env);

struct Sampler {
  enum class Root { always_on, always_off, ratio };
  Root root = Root::always_on;
  bool parent_based = true;
  double ratio = 1.0;
  // The decision for a trace id (deterministic, so every span of a trace agrees).
  bool sample(const TraceId& trace_id) const;
};
// OTEL_TRACES_SAMPLER / OTEL_TRACES_SAMPLER_ARG; parentbased_always_on when unset or unknown.
Sampler sampler_from_env(const Getenv& env);

// OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT, 128 by default.
std::size_t span_attribute_limit(const Getenv& env);

}  // namespace zv::otlp
