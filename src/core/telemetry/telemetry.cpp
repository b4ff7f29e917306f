#include "src/core/telemetry/telemetry.hpp"

#include "src/core/telemetry/export.hpp"

#include "lib/http/target.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace zv::telemetry {
namespace {

// The provider slot: written once by init, read by shutdown.
std::mutex g_slot_mutex;
std::shared_ptr<Pipelines> g_slot;
std::shared_ptr<FlushThread> g_flush;  // set by shutdown, joined by finish_flush
std::atomic<bool> g_initialized{false};

}  // namespace

void init(const config::AppConfig& config) {
  constexpr std::string_view kTwice = "telemetry::init must run exactly once at startup";
  if (g_initialized.exchange(true)) log::abort_with(kTwice);
  auto assembly = assemble({config.environment_config, config.telemetry_config, otlp::process_env(), stdout, stderr});
  if (!log::install(std::move(assembly.setup))) log::abort_with(kTwice);
  std::lock_guard lock(g_slot_mutex);
  g_slot = std::move(assembly.pipelines);
}

boost::asio::awaitable<void> shutdown(std::chrono::milliseconds limit) {
  std::shared_ptr<Pipelines> pipelines;
  {
    std::lock_guard lock(g_slot_mutex);
    pipelines = g_slot;
  }
  if (!pipelines) co_return;
  auto flushing = co_await flush_within(std::move(pipelines), limit);
  std::lock_guard lock(g_slot_mutex);
  g_flush = std::move(flushing);
}

void finish_flush() {
  std::shared_ptr<FlushThread> flushing;
  {
    std::lock_guard lock(g_slot_mutex);
    flushing = std::move(g_flush);
  }
  if (flushing) flushing->join();
}

log::SpanPtr make_http_span(std::string_view method, std::string_view target, log::SpanPtr parent) {
  // The query never reaches a span attribute (keys travel there), nor the scheme, host or user
  // information of an absolute-form target.
  auto path = http::target_path(target);
  return log::Span::start("http.request", std::string(kHttpTarget), log::Level::info, std::move(parent),
                          {{"http.method", std::string(method)}, {"http.path", std::string(path)}});
}

namespace detail {
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}
}  // namespace detail

}  // namespace zv::telemetry
