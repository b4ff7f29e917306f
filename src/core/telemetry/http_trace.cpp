/*
 * Wraps each request in a span and keeps it in the request's extensions, where later code can look
 * it up.
 */
#include "src/core/telemetry/http_trace.hpp"

#include "src/core/telemetry/telemetry.hpp"

namespace zv::telemetry {

http::Layer http_trace_layer() {
  return [](http::Request& request, http::Next next) -> boost::asio::awaitable<http::Response> {
    auto span = make_http_span(request.method_text(), request.target());
    // Must come before next, or handlers further in would find no span.
    request.extensions().insert(RequestSpan{span});
    auto response = co_await next(request);
    span->end();
    co_return response;
  };
}

log::SpanPtr request_span(const http::Request& request) {
  auto* held = request.extensions().get<RequestSpan>();
  return held ? held->span : nullptr;
}

}  // namespace zv::telemetry
