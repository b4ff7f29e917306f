#pragma once
// Sends encoded OTLP requests to a collector over HTTP with "application/x-protobuf" bodies and
// acts on its answer: success, partial success (counted, never retried), throttling or an
// unavailable collector (retried with back-off, honouring Retry-After, until the deadline),
// anything else dropped.

#include "lib/http_client/http_client.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace zv::otlp {

struct ExporterOptions {
  std::string url;  // the complete signal URL, e.g. "http://collector:4318/v1/traces"
  http_client::Headers headers;
  std::chrono::milliseconds timeout{10'000};  // per request
  bool gzip = false;
  std::chrono::milliseconds first_backoff{1'000};
  std::chrono::milliseconds max_backoff{5'000};
};

enum class ExportStatus {
  success,   // everything accepted
  partial,   // accepted in part; `rejected` items were refused
  dropped,   // refused (bad data, too large, other 4xx/5xx): not retried
  gave_up,   // still failing when the deadline came (or the exporter was interrupted)
};

struct ExportResult {
  ExportStatus status = ExportStatus::success;
  std::int64_t rejected = 0;
  long http_status = 0;  // of the last attempt; 0 when no answer came
  std::string message;   // the collector's error message or the transport failure
  int attempts = 0;
};

class Exporter {
 public:
  Exporter(ExporterOptions options, std::shared_ptr<const http_client::Client> client);

  // Blocking: for the export threads only.
  ExportResult send(std::string body, std::chrono::steady_clock::time_point deadline);
  // Ends a back-off wait at once and stops further retries (used when shutdown gives up).
  void interrupt();

  const ExporterOptions& options() const { return options_; }

 private:
  bool wait_until(std::chrono::steady_clock::time_point until);

  ExporterOptions options_;
  std::shared_ptr<const http_client::Client> client_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool interrupted_ = false;
};

// Seconds or an HTTP-date, relative to `now`; nullopt when unreadable.
std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value,
                                                           std::chrono::system_clock::time_point now);

}  // namespace zv::otlp
