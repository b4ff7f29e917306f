#pragma once
// W3C Trace Context: the traceparent and tracestate header forms.

#include "lib/otlp/messages.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zv::otlp {

struct TraceParent {
  TraceId trace_id{};
  SpanId span_id{};
  std::uint8_t flags = 0;
};

// "00-<32 hex>-<16 hex>-<2 hex>", lower case, flags reduced to the sampled bit.
std::string format_traceparent(const TraceParent& parent);
// nullopt for anything the recommendation says to ignore: bad lengths, upper case or non-hex
// digits, all-zero ids, version ff, a version-00 value that is not exactly 55 characters.
std::optional<TraceParent> parse_traceparent(std::string_view text);
// The member list when it is well formed (blank-trimmed members, empty ones dropped), else
// nullopt: a tracestate that fails the rules is dropped while the traceparent stays.
std::optional<std::string> parse_tracestate(std::string_view text);

}  // namespace zv::otlp
