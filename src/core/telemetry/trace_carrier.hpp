#pragma once
// The trace carrier stored with each job: {"traceparent": "...", "tracestate": "..."} of the
// span that enqueued it, or {} when no valid span is current. The job poller reads it back as
// the remote parent of the job's work.

#include "lib/log/log.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace zv::telemetry {

nlohmann::json inject_carrier(const log::SpanPtr& span);
// nullopt (start a new trace) when the carrier has no valid "traceparent"; a "tracestate"
// that breaks the rules is dropped and the traceparent kept.
std::optional<log::Span::RemoteParent> extract_carrier(const nlohmann::json& carrier);

}  // namespace zv::telemetry
