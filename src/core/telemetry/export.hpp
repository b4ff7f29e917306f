#pragma once
// The export side of telemetry: spans and log events become OTLP items in two batch
// processors, each with its own thread and exporter.

#include "lib/asio/own_thread.hpp"
#include "lib/http_client/http_client.hpp"
#include "lib/log/log.hpp"
#include "lib/otlp/batch.hpp"
#include "lib/otlp/exporter.hpp"
#include "lib/otlp/messages.hpp"
#include "lib/otlp/settings.hpp"
#include "src/core/config/app_config.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdio>
#include <memory>

namespace zv::telemetry {

struct ExportStats {
  std::uint64_t spans_dropped = 0;  // queue full
  std::uint64_t logs_dropped = 0;
  std::uint64_t spans_rejected = 0;  // refused by the collector (partial success or drop)
  std::uint64_t logs_rejected = 0;
};

class Pipelines {
 public:
  // nullptr when an exporter cannot be built (the endpoint is not a usable URL).
  static std::shared_ptr<Pipelines> build(config::Environment environment, const config::TelemetryConfig& telemetry,
                                          const otlp::Getenv& env);
  ~Pipelines();

  void add_span(const log::Span& span);
  void add_event(const log::Event& event);
  const otlp::Sampler& sampler() const { return sampler_; }

  // Blocking, in this order: flush spans, flush logs, stop both export threads.
  void flush_and_stop();
  ExportStats stats() const;

 private:
  Pipelines() = default;
  void export_spans(std::vector<otlp::SpanData>& batch, std::chrono::steady_clock::time_point deadline);
  void export_logs(std::vector<otlp::LogData>& batch, std::chrono::steady_clock::time_point deadline);

  otlp::Resource resource_;
  otlp::Scope scope_;
  otlp::Sampler sampler_;
  std::size_t attribute_limit_ = 128;
  std::shared_ptr<http_client::Client> client_;
  std::unique_ptr<otlp::Exporter> span_exporter_;
  std::unique_ptr<otlp::Exporter> log_exporter_;
  std::unique_ptr<otlp::BatchProcessor<otlp::SpanData>> spans_;
  std::unique_ptr<otlp::BatchProcessor<otlp::LogData>> logs_;
  std::atomic<std::uint64_t> spans_rejected_{0};
  std::atomic<std::uint64_t> logs_rejected_{0};
};

// The logger sink that hands finished spans and events to the pipelines.
class ExportSink final : public log::Sink {
 public:
  explicit ExportSink(std::shared_ptr<Pipelines> pipelines) : pipelines_(std::move(pipelines)) {}
  void on_event(const log::Event& event) override { pipelines_->add_event(event); }
  void on_span_end(const log::Span& span) override { pipelines_->add_span(span); }

 private:
  std::shared_ptr<Pipelines> pipelines_;
};

// Everything `init` installs, built without touching process-wide state (tests install it
// with log::reinstall_for_tests).
struct Assembly {
  log::Setup setup;
  std::shared_ptr<Pipelines> pipelines;  // null without export
};
struct AssemblyInputs {
  config::Environment environment = config::Environment::Dev;
  config::TelemetryConfig telemetry;
  otlp::Getenv env;
  std::FILE* console = stdout;
  std::FILE* errors = stderr;
};
Assembly assemble(const AssemblyInputs& inputs);

// The flush at process end, on a thread of its own.
using FlushThread = OwnThread<bool>;

// The shutdown wait on its own, for a given set of pipelines: starts the flush and waits for it
// at most `limit` (null without pipelines). The flush may still run when this returns; it never
// posts to the runtime after the wait, and its owner joins it once the runtime has stopped.
boost::asio::awaitable<std::shared_ptr<FlushThread>> flush_within(std::shared_ptr<Pipelines> pipelines,
                                                                  std::chrono::milliseconds limit);

}  // namespace zv::telemetry
