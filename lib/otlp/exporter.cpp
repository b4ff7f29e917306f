/*
 * Delivers one encoded body to a collector and turns the answer into an ExportResult. send()
 * builds the request once, then loops: it fits the time limits to what is left before the
 * deadline, performs the request, and either returns or waits and tries again. The wait comes from
 * Retry-After when that can be read, otherwise from a jittered, doubling back-off. interrupt() may
 * be called from another thread; it shares a flag with the wait under the mutex.
 */
#include "lib/otlp/exporter.hpp"

#include "lib/log/log.hpp"
#include "lib/otlp/messages.hpp"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <random>

namespace zv::otlp {
namespace {

constexpr std::string_view kLogTarget = "otlp::exporter";

std::optional<std::string> gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format, as "Content-Encoding: gzip" requires.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // deflateBound gives the largest possible output, so a single deflate call with Z_FINISH can
  // complete. The string is cut to the real size afterwards.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

bool retryable(long status) { return status == 429 || status == 502 || status == 503 || status == 504; }

// Picks between half and the whole of the delay, so 1000 ms becomes 500 to 1000 ms and clients
// that failed together do not all return together. Each thread has its own generator, so no lock
// is needed.
std::chrono::milliseconds jittered(std::chrono::milliseconds delay) {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_real_distribution<double> factor(0.5, 1.0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(delay.count()) * factor(rng)));
}

}  // namespace

std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value,
                                                           std::chrono::system_clock::time_point now) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // The number must use up the whole text; otherwise the value is tried as a date. "120" gives 120
  // s, and anything above a day is cut to 86400 s.
  if (ec == std::errc() && end == value.data() + value.size() && seconds >= 0)
    return std::chrono::seconds(std::min<std::int64_t>(seconds, 86'400));
  std::tm tm{};
  // strptime needs a terminating zero, which a string_view does not promise.
  std::string text(value);
  const char* rest = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!rest || *rest != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
  if (at <= now) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(at - now);
}

Exporter::Exporter(ExporterOptions options, std::shared_ptr<const http_client::Client> client)
    : options_(std::move(options)), client_(std::move(client)) {}

// The flag is not reset, so an interrupt that comes before a wait still ends that wait, and later
// ones too.
void Exporter::interrupt() {
  std::lock_guard lock(mutex_);
  interrupted_ = true;
  wake_.notify_all();
}

// True when the time has passed, false when interrupted.
bool Exporter::wait_until(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_until(lock, until, [this] { return interrupted_; });
}

ExportResult Exporter::send(std::string body, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  http_client::Request request{"POST", options_.url, options_.headers, std::move(body)};
  request.headers.push_back({"Content-Type", "application/x-protobuf"});
  if (options_.gzip) {
    // If compression fails, the plain body goes out without the Content-Encoding header.
    if (auto packed = gzip(request.body)) {
      request.body = std::move(*packed);
      request.headers.push_back({"Content-Encoding", "gzip"});
    }
  }

  ExportResult result;
  milliseconds backoff = options_.first_backoff;
  for (;;) {
    // Rounds down to whole milliseconds, so less than 1 ms counts as no time left. A deadline
    // already past returns with zero attempts.
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left <= milliseconds(0)) {
      result.status = ExportStatus::gave_up;
      return result;
    }
    http_client::Limits limits = client_->limits();
    limits.total_timeout = std::min(options_.timeout, left);
    limits.connect_timeout = std::min(limits.connect_timeout, limits.total_timeout);
    ++result.attempts;
    auto answer = client_->perform(request, limits);

    std::optional<milliseconds> wait;
    if (!answer) {
      result.http_status = 0;
      result.message = answer.error().display();
      log::debug(kLogTarget, "export to the collector failed: {}", result.message);
    } else {
      result.http_status = answer->status;
      if (answer->status >= 200 && answer->status < 300) {
        auto partial = decode_export_response(answer->body);
        if (partial && (partial->rejected > 0 || !partial->error_message.empty())) {
          // A message with no rejected items is only a warning from the collector: it is logged
          // and kept, but the status stays success.
          result.rejected = partial->rejected;
          result.message = partial->error_message;
          result.status = partial->rejected > 0 ? ExportStatus::partial : ExportStatus::success;
          log::warn(kLogTarget, "collector rejected {} items: {}", partial->rejected, partial->error_message);
        } else {
          result.status = ExportStatus::success;
        }
        return result;
      }
      auto content_type = answer->header("Content-Type").value_or("");
      if (content_type.starts_with("application/x-protobuf")) {
        if (auto status = decode_rpc_status(answer->body)) result.message = status->message;
      }
      if (!retryable(answer->status)) {
        result.status = ExportStatus::dropped;
        log::warn(kLogTarget, "collector refused the export with status {}: {}", answer->status, result.message);
        return result;
      }
      if (auto header = answer->header("Retry-After")) wait = parse_retry_after(*header, system_clock::now());
    }

    auto pause = wait ? *wait : jittered(backoff);
    // With the default options the steps are 1, 2, 4, then 5 s. The step grows even when
    // Retry-After set the pause.
    backoff = std::min(backoff * 2, options_.max_backoff);
    // A pause that would reach the deadline is not begun, because no time would be left for
    // another attempt.
    if (steady_clock::now() + pause >= deadline || !wait_until(steady_clock::now() + pause)) {
      result.status = ExportStatus::gave_up;
      return result;
    }
  }
}

}  // namespace zv::otlp
