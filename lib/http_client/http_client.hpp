#pragma once
// The one outbound HTTP client (outside services, geocoder, object store, telemetry export),
// built on libcurl.
//
//   Client client({.limits = {.connect_timeout = 5s, .total_timeout = 20s}});
//   Request req{"POST", base + "/v1/moderations",
//               {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}}, body};
//   Result r = co_await client.send(std::move(req));         // from a coroutine
//   Result r = client.perform(req, {.total_timeout = 2s});   // on a thread that may block
//   if (!r) log(r.error().display());                         // transport failure
//   else if (r->status != 200) ...                            // any HTTP status is a Response
//   r->header("content-type"), r->body
//
// - Errors are values: HttpClientError with a kind (InvalidRequest, Connect, Timeout, Tls,
//   TooLarge, Transport). Its texts never carry the URL, its host or its query, since API keys
//   travel there; they name only the kind of failure.
// - TLS peers and host names are always verified. Redirects are not followed. Only http and
//   https URLs are accepted. Header names must be tokens and values must not hold CR, LF or NUL.
// - Every transfer has a connect limit and a total limit (Limits: the client's defaults, or
//   per call); a response body above max_response_bytes is TooLarge.
// - curl invents nothing: no form Content-Type and no "Expect: 100-continue" unless the caller
//   sets them. Response headers come in arrival order (those of a final answer only).
// - A Client is safe for concurrent use from any thread. send() holds no thread while it waits:
//   its transfer joins the libcurl multi handle of the awaiting coroutine's execution context
//   (an io_context or a thread pool), driven on one strand by socket waits and a timer, and the
//   caller resumes on its own executor. perform() blocks the caller. Idle connections are kept
//   for reuse between calls (send()'s by the context, perform()'s by the client).
// - send() supports per-operation cancellation (e.g. `co_await (send(r) || timer.async_wait())`):
//   the transfer is stopped and its connection closed. A transfer outlives the Client that
//   started it and completes as usual; when the execution context is destroyed, transfers still
//   in flight are dropped with its other pending operations.

#include "lib/duration/duration.hpp"
#include "lib/error/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace zv::http_client {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;
// First header of that name, compared without regard to case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct Limits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
  std::size_t max_response_bytes = 64u << 20;
};

// A limit of `secs` whole seconds, a day at most: a larger configured number would overflow
// the millisecond count a transfer is given and end every call at once.
inline std::chrono::milliseconds seconds_limit(std::uint64_t secs) { return duration::capped<std::chrono::seconds>(secs); }

struct Response {
  long status = 0;
  Headers headers;  // in arrival order, names as sent
  std::string body;
  // First header of that name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class ErrorKind { InvalidRequest, Connect, Timeout, Tls, TooLarge, Transport };

class HttpClientError final : public ErrorObject {
 public:
  HttpClientError(ErrorKind kind, std::string detail,
                  std::source_location location = std::source_location::current());
  ErrorKind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  const std::source_location& location() const { return location_; }
  std::string display() const override;
  std::string debug() const override;

 private:
  ErrorKind kind_;
  std::string detail_;
  std::source_location location_;
};

using Result = std::expected<Response, HttpClientError>;

class Client {
 public:
  struct Options {
    // No User-Agent of its own: a caller that needs one names it in the request.
    Limits limits;
  };

  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Blocking transfer, for threads that may block (the blocking pool, export threads).
  Result perform(const Request& request) const;
  Result perform(const Request& request, const Limits& limits) const;

  // Runs the transfer without holding a thread and resumes on the caller's executor.
  boost::asio::awaitable<Result> send(Request request) const;
  boost::asio::awaitable<Result> send(Request request, Limits limits) const;

  const Limits& limits() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zv::http_client
