#pragma once
// The trace layer of both servers: every request runs inside its "http.request" span, which
// handlers find in the request's extensions (to log inside it, open child spans, or record
// "job_id").

#include "lib/http/router.hpp"
#include "lib/log/log.hpp"

namespace zv::telemetry {

struct RequestSpan {
  log::SpanPtr span;
};

http::Layer http_trace_layer();

// The request's span, or null outside the trace layer.
log::SpanPtr request_span(const http::Request& request);

}  // namespace zv::telemetry
