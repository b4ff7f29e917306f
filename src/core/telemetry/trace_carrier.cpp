#include "src/core/telemetry/trace_carrier.hpp"

#include "lib/otlp/trace_context.hpp"

namespace zv::telemetry {

nlohmann::json inject_carrier(const log::SpanPtr& span) {
  auto carrier = nlohmann::json::object();
  if (!span) return carrier;
  otlp::TraceParent parent{span->trace_id(), span->span_id(), span->trace_flags()};
  auto traceparent = otlp::format_traceparent(parent);
  if (!otlp::parse_traceparent(traceparent)) return carrier;  // all-zero ids are not a valid span
  carrier["traceparent"] = traceparent;
  carrier["tracestate"] = otlp::parse_tracestate(span->trace_state()).value_or("");
  return carrier;
}

std::optional<log::Span::RemoteParent> extract_carrier(const nlohmann::json& carrier) {
  if (!carrier.is_object()) return std::nullopt;
  auto tp = carrier.find("traceparent");
  if (tp == carrier.end() || !tp->is_string()) return std::nullopt;
  auto parsed = otlp::parse_traceparent(tp->get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  log::Span::RemoteParent out;
  out.trace_id = parsed->trace_id;
  out.span_id = parsed->span_id;
  out.flags = parsed->flags & 1;
  if (auto ts = carrier.find("tracestate"); ts != carrier.end() && ts->is_string())
    out.trace_state = otlp::parse_tracestate(ts->get_ref<const std::string&>()).value_or("");
  return out;
}

}  // namespace zv::telemetry
