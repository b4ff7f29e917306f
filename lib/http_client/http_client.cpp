#include "lib/http_client/http_client.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <vector>

namespace zv::http_client {
namespace {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidRequest: return "InvalidRequest";
    case ErrorKind::Connect: return "Connect";
    case ErrorKind::Timeout: return "Timeout";
    case ErrorKind::Tls: return "Tls";
    case ErrorKind::TooLarge: return "TooLarge";
    case ErrorKind::Transport: return "Transport";
  }
  return "Transport";
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// A value with CR, LF or NUL would smuggle extra header lines into the request.
bool is_header_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

ErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return ErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return ErrorKind::Tls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return ErrorKind::InvalidRequest;
    default: return ErrorKind::Transport;
  }
}

struct Transfer {
  Response response;
  std::size_t max_bytes = 0;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->response.body.size() + n > t->max_bytes) {
    t->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  t->response.body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new status line: an interim answer came before
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
  return n;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  return find_header(headers, name);
}

HttpClientError::HttpClientError(ErrorKind kind, std::string detail, std::source_location location)
    : kind_(kind), detail_(std::move(detail)), location_(location) {}

std::string HttpClientError::display() const {
  switch (kind_) {
    case ErrorKind::Timeout: return fmt::format("HTTP request timed out: {}", detail_);
    case ErrorKind::Connect: return fmt::format("HTTP connection failed: {}", detail_);
    case ErrorKind::Tls: return fmt::format("HTTP TLS failure: {}", detail_);
    case ErrorKind::TooLarge: return fmt::format("HTTP response too large: {}", detail_);
    case ErrorKind::InvalidRequest: return fmt::format("invalid HTTP request: {}", detail_);
    case ErrorKind::Transport: break;
  }
  return fmt::format("HTTP request failed: {}", detail_);
}

std::string HttpClientError::debug() const {
  return fmt::format("HttpClientError {{ kind: {}, detail: {}, location: {} }}", kind_name(kind_),
                     quote_debug(detail_), location_debug(location_));
}

struct Client::Impl {
  Options options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  explicit Impl(Options o) : options(std::move(o)) {
    static CurlGlobal global;
    share = curl_share_init();
    if (share) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->locks[data].lock();
      });
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->locks[data].unlock();
      });
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      // DNS answers and TLS sessions are shared across threads; connections are not (libcurl
      // does not support a shared connection cache between concurrent threads), they stay with
      // the pooled handles instead.
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  ~Impl() {
    for (CURL* c : idle) curl_easy_cleanup(c);
    if (share) curl_share_cleanup(share);
  }

  // An easy handle keeps its live connections across curl_easy_reset, so idle handles are
  // kept for reuse: that is what keeps connections to a collector or service alive.
  static constexpr std::size_t kMaxIdle = 16;
  mutable std::mutex idle_mutex;
  mutable std::vector<CURL*> idle;

  struct Release {
    const Impl* impl;
    void operator()(CURL* c) const { impl->release(c); }
  };
  using Handle = std::unique_ptr<CURL, Release>;

  Handle acquire() const {
    {
      std::lock_guard lock(idle_mutex);
      if (!idle.empty()) {
        CURL* c = idle.back();
        idle.pop_back();
        return Handle(c, Release{this});
      }
    }
    return Handle(curl_easy_init(), Release{this});
  }

  void release(CURL* c) const {
    curl_easy_reset(c);
    {
      std::lock_guard lock(idle_mutex);
      if (idle.size() < kMaxIdle) {
        idle.push_back(c);
        return;
      }
    }
    curl_easy_cleanup(c);
  }

  Result perform(const Request& request, const Limits& limits, std::source_location location) const;
};

Result Client::Impl::perform(const Request& request, const Limits& limits, std::source_location location) const {
  if (!is_token(request.method)) return std::unexpected(HttpClientError(ErrorKind::InvalidRequest, "bad method", location));
  if (request.url.empty()) return std::unexpected(HttpClientError(ErrorKind::InvalidRequest, "empty URL", location));
  bool has_content_type = false, has_expect = false;
  for (const auto& h : request.headers) {
    if (!is_token(h.name) || !is_header_value(h.value))
      return std::unexpected(HttpClientError(ErrorKind::InvalidRequest, "bad header", location));
    has_content_type = has_content_type || iequals(h.name, "Content-Type");
    has_expect = has_expect || iequals(h.name, "Expect");
  }

  auto easy = acquire();
  if (!easy) return std::unexpected(HttpClientError(ErrorKind::Transport, "cannot create a transfer", location));
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, &curl_slist_free_all);
  auto add = [&](const std::string& line) {
    if (auto* next = curl_slist_append(list.get(), line.c_str())) {
      (void)list.release();
      list.reset(next);
    }
  };
  for (const auto& h : request.headers) add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);

  CURL* c = easy.get();
  Transfer transfer;
  transfer.max_bytes = limits.max_response_bytes;
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, limits.connect_timeout.count())));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, limits.total_timeout.count())));
  curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
  if (share) curl_easy_setopt(c, CURLOPT_SHARE, share);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);

  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // curl would otherwise invent a form content type and wait for "100 Continue".
    if (!has_content_type) add("Content-Type:");
    if (!has_expect) add("Expect:");
  }
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

  CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    if (transfer.too_large)
      return std::unexpected(HttpClientError(
          ErrorKind::TooLarge, fmt::format("the body exceeds {} bytes", limits.max_response_bytes), location));
    // curl_easy_strerror is a fixed text; the error buffer could quote the host or URL.
    return std::unexpected(HttpClientError(classify(code), curl_easy_strerror(code), location));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  return std::move(transfer.response);
}

Client::Client(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}
Client::~Client() = default;

const Limits& Client::limits() const { return impl_->options.limits; }

Result Client::perform(const Request& request) const { return perform(request, impl_->options.limits); }

Result Client::perform(const Request& request, const Limits& limits) const {
  return impl_->perform(request, limits, std::source_location::current());
}

boost::asio::awaitable<Result> Client::send(Request request) const {
  return send(std::move(request), impl_->options.limits);
}

// Not a coroutine itself: g++ 12 destroys lambda temporaries inside co_await expressions twice,
// so the initiation is returned as it is.
boost::asio::awaitable<Result> Client::send(Request request, Limits limits) const {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Result)>(
      [impl = impl_, limits](auto handler, Request req) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        auto run = [impl, limits, req = std::move(req), handler = std::move(handler),
                    work = std::move(work)]() mutable {
          Result result = impl->options.blocking
                              ? impl->perform(req, limits, std::source_location::current())
                              : std::unexpected(HttpClientError(ErrorKind::InvalidRequest,
                                                                "no executor for blocking work"));
          auto ex = work.get_executor();
          asio::dispatch(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        };
        if (impl->options.blocking) asio::post(*impl->options.blocking, std::move(run));
        else run();
      },
      asio::use_awaitable, std::move(request));
}

}  // namespace zv::http_client
