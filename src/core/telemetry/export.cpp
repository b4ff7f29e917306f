/*
 * Converts finished spans and log events into OTLP items and sends them to a collector in batches.
 * The log sink calls the add methods, which queue items in two batch processors; these call back
 * into the export methods, which encode a batch, send it and count what was refused. Assembly
 * combines this with the log filter and the console sink, and carries on with the console alone
 * when export is unwanted or cannot be built. At process end a separate thread flushes and stops
 * both processors while a coroutine waits for a limited time.
 */
#include "src/core/telemetry/export.hpp"

#include "lib/text/text.hpp"
#include "src/core/telemetry/telemetry.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

namespace zv::telemetry {
namespace asio = boost::asio;
namespace {

std::uint64_t unix_nanos(std::chrono::system_clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

std::string_view deployment_environment(config::Environment e) {
  switch (e) {
    case config::Environment::Smoke: return "smoke";
    case config::Environment::Integration: return "integration";
    case config::Environment::Prod: return "production";
    case config::Environment::Dev: break;
  }
  return "development";  // export never runs in Dev
}

// The kind follows from the span name alone: outside calls and database work are client spans, and
// a name not listed here is internal.
otlp::SpanKind kind_of(std::string_view name) {
  if (name == "http.request") return otlp::SpanKind::server;
  if (name == "external.call" || name == "db.operation") return otlp::SpanKind::client;
  return otlp::SpanKind::internal;
}

otlp::Value value_of(const log::Field& f) {
  // An integer field whose text cannot be converted falls through and is exported as text instead
  // of being lost.
  if (f.integer) {
    try {
      return static_cast<std::int64_t>(std::stoull(f.value));
    } catch (const std::exception&) {
    }
  }
  return f.value;
}

// Each value is the lowest number of its level's range in the OTLP log model; 0 means unspecified.
std::uint32_t severity_number(log::Level level) {
  switch (level) {
    case log::Level::trace: return 1;
    case log::Level::debug: return 5;
    case log::Level::info: return 9;
    case log::Level::warn: return 13;
    case log::Level::error: return 17;
    case log::Level::off: break;
  }
  return 0;
}

}  // namespace

std::shared_ptr<Pipelines> Pipelines::build(config::Environment environment, const config::TelemetryConfig& telemetry,
                                            const otlp::Getenv& env) {
  auto traces_url = otlp::signal_url(telemetry.otlp_endpoint, otlp::Signal::traces);
  auto logs_url = otlp::signal_url(telemetry.otlp_endpoint, otlp::Signal::logs);
  // Both URLs are needed: there is no mode that exports only spans or only logs.
  if (!traces_url || !logs_url) return nullptr;
  std::vector<std::pair<std::string, std::string>> headers(telemetry.otlp_headers.begin(), telemetry.otlp_headers.end());
  for (const auto& [name, value] : headers) {
    // A header the HTTP client would refuse on every export is an unusable exporter.
    if (name.empty() || value.find_first_of("\r\n") != std::string::npos) return nullptr;
  }

  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<Pipelines> p(new Pipelines());
  p->resource_ = otlp::build_resource({{"service.name", std::string(kServiceName)},
                                       {"service.version", std::string(kServiceVersion)},
                                       {"deployment.environment", std::string(deployment_environment(environment))}},
                                      env);
  p->scope_ = {std::string(kServiceName), ""};
  p->sampler_ = otlp::sampler_from_env(env);
  p->attribute_limit_ = otlp::span_attribute_limit(env);
  // A collector's answer is small; past 4 MiB it is not worth reading.
  p->client_ = std::make_shared<http_client::Client>(
      http_client::Client::Options{.limits = {.max_response_bytes = std::size_t{4} << 20}});
  p->span_exporter_ = std::make_unique<otlp::Exporter>(
      otlp::exporter_options(otlp::Signal::traces, *traces_url, headers, env), p->client_);
  p->log_exporter_ = std::make_unique<otlp::Exporter>(
      otlp::exporter_options(otlp::Signal::logs, *logs_url, headers, env), p->client_);
  const auto buffer = static_cast<std::size_t>(telemetry.buffer_size);
  // A shared_ptr captured in the callbacks would make the object own itself through its
  // processors, and its destructor would never run.
  Pipelines* raw = p.get();  // the processors are members: they never outlive it
  p->spans_ = std::make_unique<otlp::BatchProcessor<otlp::SpanData>>(
      otlp::batch_options(otlp::Signal::traces, buffer, env),
      [raw](auto& batch, auto deadline) { raw->export_spans(batch, deadline); });
  p->logs_ = std::make_unique<otlp::BatchProcessor<otlp::LogData>>(
      otlp::batch_options(otlp::Signal::logs, buffer, env),
      [raw](auto& batch, auto deadline) { raw->export_logs(batch, deadline); });
  return p;
}

Pipelines::~Pipelines() {
  // Only reached without an orderly shutdown (or after it): no retries, one attempt per batch.
  if (span_exporter_) span_exporter_->interrupt();
  // The exporters can be null here if build threw before creating them.
  if (log_exporter_) log_exporter_->interrupt();
  flush_and_stop();
}

void Pipelines::add_span(const log::Span& span) {
  // A parent-based sampler relies on the decision already carried by the span; otherwise the trace
  // ID is put to the sampler here.
  const bool sampled = sampler_.parent_based ? span.sampled() : sampler_.sample(span.trace_id());
  if (!sampled) return;
  otlp::SpanData d;
  d.trace_id = span.trace_id();
  d.span_id = span.span_id();
  d.trace_state = span.trace_state();
  d.parent_span_id = span.parent_span_id();
  d.name = span.name();
  d.kind = kind_of(d.name);
  d.start_time_unix_nano = unix_nanos(span.start_time());
  d.end_time_unix_nano = unix_nanos(span.end_time());
  std::optional<std::string> error;
  bool failed = false;
  span.for_each_field([&](const log::Field& f) {
    // Failure and error text are picked up before the limit is applied, so a field that is dropped
    // as an attribute still sets the status. Database spans record no "error", which leaves their
    // status message empty.
    if (f.key == "outcome" && f.value == "failure") failed = true;
    if (f.key == "error") error = f.value;
    // With a limit of 128 and 130 fields, the first 128 are kept and the dropped count becomes 2.
    if (d.attributes.size() < attribute_limit_) {
      if (d.attributes.empty()) d.attributes.reserve(std::min<std::size_t>(attribute_limit_, 8));  // spans here carry a handful
      d.attributes.push_back({f.key, value_of(f)});
    } else {
      ++d.dropped_attributes_count;
    }
  });
  if (failed) {
    d.status = otlp::StatusCode::error;
    d.status_message = error.value_or("");
  }
  // A parent ID without a parent span object means that the parent lives in another process.
  const bool remote_parent = !span.parent() && d.parent_span_id;
  // The low eight bits are the trace flags. The "has" bit is set in every case, so a clear remote
  // bit reads as "known to be local" rather than "unknown".
  d.flags = (span.trace_flags() & 0xffu) | otlp::kFlagHasIsRemote | (remote_parent ? otlp::kFlagIsRemote : 0u);
  spans_->try_push(std::move(d));
}

void Pipelines::add_event(const log::Event& event) {
  otlp::LogData d;
  d.time_unix_nano = unix_nanos(event.time);
  d.observed_time_unix_nano = unix_nanos(std::chrono::system_clock::now());
  d.severity_number = severity_number(event.level);
  d.severity_text = std::string(log::level_name(event.level));
  // As on the console: a text from outside cannot forge a record line in a collector's output.
  d.body = text::escaped_controls(event.message);
  // The three extra places are for the target, the file path and the line number added below.
  d.attributes.reserve(event.fields.size() + 3);
  for (const auto& f : event.fields) {
    auto value = value_of(f);
    // Only text needs escaping; a field converted to an integer has no control characters.
    if (auto* text = std::get_if<std::string>(&value)) *text = text::escaped_controls(*text);
    d.attributes.push_back({f.key, std::move(value)});
  }
  d.attributes.push_back({"target", std::string(event.target)});
  if (event.location.line() != 0) {
    d.attributes.push_back({"code.filepath", std::string(event.location.file_name())});
    d.attributes.push_back({"code.lineno", static_cast<std::int64_t>(event.location.line())});
  }
  if (event.span) {
    d.trace_id = event.span->trace_id();
    d.span_id = event.span->span_id();
    d.flags = event.span->trace_flags() & 0xffu;
  }
  logs_->try_push(std::move(d));
}

void Pipelines::export_spans(std::vector<otlp::SpanData>& batch, std::chrono::steady_clock::time_point deadline) {
  auto result = span_exporter_->send(otlp::encode_traces(resource_, scope_, batch), deadline);
  // A partial success adds only the refused items, any other failure the whole batch: for 100
  // spans, 3 refused adds 3, while a failed send adds 100.
  if (result.status == otlp::ExportStatus::partial) spans_rejected_ += static_cast<std::uint64_t>(result.rejected);
  else if (result.status != otlp::ExportStatus::success) spans_rejected_ += batch.size();
}

void Pipelines::export_logs(std::vector<otlp::LogData>& batch, std::chrono::steady_clock::time_point deadline) {
  auto result = log_exporter_->send(otlp::encode_logs(resource_, scope_, batch), deadline);
  if (result.status == otlp::ExportStatus::partial) logs_rejected_ += static_cast<std::uint64_t>(result.rejected);
  else if (result.status != otlp::ExportStatus::success) logs_rejected_ += batch.size();
}

void Pipelines::flush_and_stop() {
  // Either processor is null when build threw midway and the destructor calls this. After an
  // orderly shutdown the destructor also calls it, so both processors then see a second flush and
  // shutdown.
  if (!spans_ || !logs_) return;
  spans_->force_flush(spans_->options().export_timeout);
  logs_->force_flush(logs_->options().export_timeout);
  spans_->shutdown();
  logs_->shutdown();
}

ExportStats Pipelines::stats() const {
  // The rejected counters are atomic because the export threads add to them while another thread
  // may read. The four values are read one after another, not as a single snapshot.
  return {spans_->dropped(), logs_->dropped(), spans_rejected_.load(), logs_rejected_.load()};
}

Assembly assemble(const AssemblyInputs& in) {
  Assembly out;
  const bool wanted = in.environment != config::Environment::Dev && !in.telemetry.otlp_endpoint.empty();
  if (wanted) {
    out.pipelines = Pipelines::build(in.environment, in.telemetry, in.env);
    // A failed build leaves pipelines null, which is what the later steps test; start-up itself
    // goes on.
    if (!out.pipelines) std::fprintf(in.errors, "%s\n", std::string(kExporterBuildFailed).c_str());
  }

  auto directives = in.env(std::string(kLogFilterVariable));
  // A missing LOG_FILTER and one that does not parse end alike, with the "info" filter.
  std::optional<log::Filter> filter = directives ? log::Filter::parse(*directives) : std::nullopt;
  if (!filter) filter = log::Filter::parse("info");
  // Added once the filter is settled, so they cover both a parsed LOG_FILTER and the default.
  for (auto target : kSilencedTargets) filter->add_directive(std::string(target), log::Level::off);
  out.setup.filter = std::move(*filter);

  auto no_color = in.env("NO_COLOR");
  // An empty NO_COLOR counts as unset and keeps colors on.
  const bool colors = !no_color || no_color->empty();
  out.setup.sinks.push_back(std::make_shared<log::ConsoleSink>(log::ConsoleSink::Options{colors, in.console}));
  if (out.pipelines) {
    out.setup.sinks.push_back(std::make_shared<ExportSink>(out.pipelines));
    // The sampler is copied into the callback, which therefore does not depend on the pipelines
    // staying alive.
    out.setup.sample_root = [sampler = out.pipelines->sampler()](const auto& id) { return sampler.sample(id); };
  }
  return out;
}

asio::awaitable<std::shared_ptr<FlushThread>> flush_within(std::shared_ptr<Pipelines> pipelines,
                                                           std::chrono::milliseconds limit) {
  if (!pipelines) co_return nullptr;
  std::shared_ptr<FlushThread> flushing;
  try {
    // The thread's function holds its own reference to the pipelines, so they survive a wait that
    // ends before the flush does.
    flushing = std::make_shared<FlushThread>([pipelines] {
      pipelines->flush_and_stop();
      return true;
    });
  } catch (const std::system_error& e) {
    log::abort_with(fmt::format("OS can't spawn worker thread: {}", e.what()));
  }
  try {
    // The wait suspends the coroutine rather than blocking its thread, which is why the blocking
    // flush runs elsewhere.
    co_await flushing->wait_for(limit);
  } catch (const std::exception&) {
    // Whether the flush finished, failed or ran out of time is not reported.
  }
  // Returned even after a timeout, because the caller needs the handle to join the thread later.
  co_return flushing;
}

}  // namespace zv::telemetry
