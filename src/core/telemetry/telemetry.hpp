#pragma once
// What the process emits about itself: the log filter and console output, the export of spans
// and log records to an OpenTelemetry collector (not in Dev, and only with an endpoint), the
// request span of both servers, and the spans that time outside calls and job-queue statements.
//
//   telemetry::init(config);                         // once, right after the configuration
//   auto span = telemetry::make_http_span("GET", "/en/x?q=1");   // http.path = "/en/x"
//   auto r = co_await telemetry::instrument_external_call("translation", span,
//       [&](const log::SpanPtr& call) { return client.translate(call, text); });
//   co_await telemetry::shutdown(remaining_deadline); // flushes what is queued, bounded
//   telemetry::finish_flush();                       // after the runtime, before exit

#include "lib/log/log.hpp"
#include "src/core/config/app_config.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace zv::telemetry {

inline constexpr std::string_view kServiceName = "zaved-ozizer";
inline constexpr std::string_view kServiceVersion = "0.1.0";
inline constexpr std::string_view kHttpTarget = "server::telemetry::http";
inline constexpr std::string_view kExternalTarget = "server::telemetry::external";
inline constexpr std::string_view kLogFilterVariable = "LOG_FILTER";

// Always switched off, whatever LOG_FILTER says: our own internals of the telemetry export
// (API, batch processing, exporter), of the HTTP server (server, utilities, HTTP/2) and of the
// RPC, middleware and HTTP-client layers. Their lines would otherwise feed the export itself.
inline constexpr std::array<std::string_view, 9> kSilencedTargets = {
    "otlp::api",    "otlp::batch", "otlp::exporter", "http::server", "http::util",
    "http::h2",     "rpc",         "http::layers",   "http_client"};

inline constexpr std::string_view kExporterBuildFailed =
    "telemetry: OTLP exporter build failed; continuing console-only (best-effort)";

// Sets up logging and, when configured, export. A second call stops the process.
void init(const config::AppConfig& config);

// Flushes and stops the export pipelines within `limit` (a no-op when export was never set
// up). The flush runs on its own thread and is not cancelled when the limit passes.
boost::asio::awaitable<void> shutdown(std::chrono::milliseconds limit);

// Waits for a flush that outlived its wait in shutdown(). The process calls it after its
// runtime has stopped and before it exits: the flush ends last, never meeting a destroyed
// runtime nor the process's own teardown.
void finish_flush();

// The "http.request" span: "http.method" and "http.path" (the target's path alone: no query,
// and of an absolute-form target no scheme, host or user information);
// "job_id" is recorded later by whoever enqueues a job.
log::SpanPtr make_http_span(std::string_view method, std::string_view target, log::SpanPtr parent = nullptr);

namespace detail {

template <typename T>
struct IsExpected : std::false_type {};
template <typename T, typename E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

template <typename A>
struct AwaitableValue;
template <typename T, typename Ex>
struct AwaitableValue<boost::asio::awaitable<T, Ex>> {
  using type = T;
};

// The operation may take the new span (to log or open children inside it) or nothing.
template <typename Op>
auto start_op(Op& op, const log::SpanPtr& span) {
  if constexpr (std::is_invocable_v<Op&, const log::SpanPtr&>) return op(span);
  else return op();
}
template <typename Op>
using OpAwaitable = decltype(start_op(std::declval<Op&>(), std::declval<const log::SpanPtr&>()));
template <typename Op>
using OpResult = typename AwaitableValue<OpAwaitable<Op>>::type;

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// Times `op` inside `span`, records "outcome" and "duration_ms" (and "error" when asked), ends it.
template <bool kRecordError, typename Op>
boost::asio::awaitable<OpResult<Op>> run_in_span(log::SpanPtr span, Op op) {
  const auto start = std::chrono::steady_clock::now();
  auto result = co_await start_op(op, span);
  const auto elapsed = elapsed_ms(start);
  span->record("outcome", result ? "success" : "failure");
  span->record("duration_ms", elapsed);
  if constexpr (kRecordError) {
    if (!result) span->record("error", result.error().display());
  }
  span->end();
  co_return result;
}

}  // namespace detail

// Runs `op` inside an "external.call" span with "provider", then "outcome", "duration_ms" and,
// on failure, "error" (the display text of the AppError). The result is returned unchanged.
template <typename Op>
  requires detail::IsExpected<detail::OpResult<Op>>::value
boost::asio::awaitable<detail::OpResult<Op>> instrument_external_call(std::string provider, log::SpanPtr parent,
                                                                      Op op) {
  return detail::run_in_span<true>(log::Span::start("external.call", std::string(kExternalTarget), log::Level::info,
                                                    std::move(parent), {{"provider", std::move(provider)}}),
                                   std::move(op));
}

// Runs `op` inside a "db.operation" span with "operation", "outcome" and "duration_ms".
template <typename Op>
  requires detail::IsExpected<detail::OpResult<Op>>::value
boost::asio::awaitable<detail::OpResult<Op>> instrument_db_operation(std::string operation, log::SpanPtr parent,
                                                                     Op op) {
  return detail::run_in_span<false>(log::Span::start("db.operation", std::string(kExternalTarget), log::Level::info,
                                                     std::move(parent), {{"operation", std::move(operation)}}),
                                    std::move(op));
}

}  // namespace zv::telemetry
