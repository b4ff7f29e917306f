#include "lib/http_client/http_client.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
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

struct Sink {
  Response response;
  std::size_t max_bytes = 0;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Sink*>(user);
  std::size_t n = size * count;
  if (t->response.body.size() + n > t->max_bytes) {
    t->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  t->response.body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Sink*>(user);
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

void ensure_curl_global() { static CurlGlobal global; }

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Refuses what curl would send in a form the caller did not mean.
std::optional<HttpClientError> check_request(const Request& request, std::source_location location) {
  if (!is_token(request.method)) return HttpClientError(ErrorKind::InvalidRequest, "bad method", location);
  if (request.url.empty()) return HttpClientError(ErrorKind::InvalidRequest, "empty URL", location);
  for (const auto& h : request.headers) {
    if (!is_token(h.name) || !is_header_value(h.value))
      return HttpClientError(ErrorKind::InvalidRequest, "bad header", location);
  }
  return std::nullopt;
}

// Every option of one transfer; `request` and `sink` must outlive it.
HeaderList configure(CURL* c, const Request& request, const Limits& limits, Sink& sink) {
  HeaderList list(nullptr, &curl_slist_free_all);
  auto add = [&](const std::string& line) {
    if (auto* next = curl_slist_append(list.get(), line.c_str())) {
      (void)list.release();
      list.reset(next);
    }
  };
  bool has_content_type = false, has_expect = false;
  for (const auto& h : request.headers) {
    add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    has_content_type = has_content_type || iequals(h.name, "Content-Type");
    has_expect = has_expect || iequals(h.name, "Expect");
  }
  sink.max_bytes = limits.max_response_bytes;
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, limits.connect_timeout.count())));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, limits.total_timeout.count())));
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);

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
  return list;
}

Result outcome(CURL* c, CURLcode code, Sink& sink, std::source_location location) {
  if (code != CURLE_OK) {
    if (sink.too_large)
      return std::unexpected(HttpClientError(
          ErrorKind::TooLarge, fmt::format("the body exceeds {} bytes", sink.max_bytes), location));
    // curl_easy_strerror is a fixed text; the error buffer could quote the host or URL.
    return std::unexpected(HttpClientError(classify(code), curl_easy_strerror(code), location));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &sink.response.status);
  return std::move(sink.response);
}

namespace asio = boost::asio;
// Asio's own type-erased handler wraps itself when copied from an lvalue (Boost 1.81).
using Completion = std::move_only_function<void(Result)>;

// One send() in flight. It holds copies of everything curl points into, so the Client that
// started it may go away first.
struct AsyncTransfer {
  Request request;
  Limits limits;
  std::source_location location;
  Sink sink;
  CURL* easy = nullptr;
  HeaderList headers{nullptr, &curl_slist_free_all};
  Completion handler;
  asio::cancellation_slot slot;  // the caller's, when it can cancel
  asio::any_io_executor caller;  // tracks work, so the caller's context waits for the answer

  AsyncTransfer() = default;
  AsyncTransfer(const AsyncTransfer&) = delete;
  AsyncTransfer& operator=(const AsyncTransfer&) = delete;
  ~AsyncTransfer() {
    if (easy) curl_easy_cleanup(easy);
  }
};

// Delivers on the caller's executor, never inside the driver's strand.
void deliver(Completion handler, asio::cancellation_slot slot, asio::any_io_executor caller, Result result) {
  asio::post(caller, [handler = std::move(handler), slot, caller, result = std::move(result)]() mutable {
    if (slot.is_connected()) slot.clear();
    handler(std::move(result));
  });
}

void deliver(AsyncTransfer& transfer, Result result) {
  deliver(std::move(transfer.handler), transfer.slot, std::move(transfer.caller), std::move(result));
}

// The plain executor under a caller's: the driver's strand then serialises only the driver.
asio::any_io_executor base_executor(const asio::any_io_executor& caller) {
  using IoExecutor = asio::io_context::executor_type;
  if (auto* plain = caller.target<IoExecutor>()) return *plain;
  if (auto* strand = caller.target<asio::strand<IoExecutor>>()) return strand->get_inner_executor();
  if (auto* strand = caller.target<asio::strand<asio::any_io_executor>>()) return strand->get_inner_executor();
  return asio::prefer(caller, asio::execution::outstanding_work.untracked);
}

// The transfers of one execution context: a libcurl multi handle whose sockets and timer are
// watched by Asio. Every curl call, and so every curl callback, runs on one strand; a slow
// peer costs a socket and a wait, never a thread. Being a service of the context, it goes
// away with it: transfers still in flight are then dropped like any pending operation.
class MultiDriver final : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;

  explicit MultiDriver(asio::execution_context& context) : service(context) {
    ensure_curl_global();
    multi_ = curl_multi_init();
    if (!multi_) throw std::runtime_error("libcurl could not create a multi handle");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &MultiDriver::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &MultiDriver::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  // Two threads asking for the service at once each build one; the spare is deleted unused.
  ~MultiDriver() override {
    if (multi_) curl_multi_cleanup(multi_);
  }

  // From any thread; the first caller's executor (any of this context) gives the strand.
  const asio::strand<asio::any_io_executor>& strand(const asio::any_io_executor& caller) {
    std::call_once(bound_, [&] {
      strand_.emplace(asio::make_strand(base_executor(caller)));
      timer_.emplace(*strand_);
    });
    return *strand_;
  }
  void start(std::shared_ptr<AsyncTransfer> transfer) {
    asio::post(*strand_, [this, transfer = std::move(transfer)]() mutable { add(std::move(transfer)); });
  }
  void cancel(const asio::strand<asio::any_io_executor>& strand, std::weak_ptr<AsyncTransfer> transfer) {
    asio::post(strand, [this, transfer = std::move(transfer)] {
      if (auto t = transfer.lock()) finish(t, std::unexpected(HttpClientError(ErrorKind::Transport, "the transfer was cancelled", t->location)));
    });
  }

 private:
  struct Watch {
    Watch(const asio::strand<asio::any_io_executor>& strand, curl_socket_t s) : descriptor(strand), fd(s) {}
    asio::posix::stream_descriptor descriptor;  // released, never closed: curl owns the socket
    curl_socket_t fd;
    int wanted = 0;  // CURL_POLL_IN / OUT / INOUT
    bool reading = false, writing = false, gone = false;
  };

  void shutdown() override {
    stopped_ = true;
    std::vector<std::shared_ptr<AsyncTransfer>> dropped;
    for (auto& [easy, transfer] : active_) {
      curl_multi_remove_handle(multi_, easy);
      dropped.push_back(transfer);
    }
    active_.clear();
    for (auto& [fd, watch] : watches_) forget(*watch);
    watches_.clear();
    if (multi_) curl_multi_cleanup(multi_);
    multi_ = nullptr;
    // Asio objects must go before the context destroys the services they stand on.
    timer_.reset();
    strand_.reset();
    // Destroying a handler may destroy its coroutine and whatever that owned: only now.
    dropped.clear();
  }

  void add(std::shared_ptr<AsyncTransfer> transfer) {
    if (stopped_) return;
    CURL* easy = transfer->easy;
    active_.emplace(easy, transfer);
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      active_.erase(easy);
      deliver(*transfer, std::unexpected(HttpClientError(ErrorKind::Transport, "cannot start the transfer", transfer->location)));
    }
  }

  // Completes a transfer still in the multi handle, once.
  void finish(const std::shared_ptr<AsyncTransfer>& transfer, Result result) {
    auto it = active_.find(transfer->easy);
    if (it == active_.end()) return;
    active_.erase(it);
    curl_multi_remove_handle(multi_, transfer->easy);
    deliver(*transfer, std::move(result));
  }

  void act(curl_socket_t fd, int events) {
    if (stopped_) return;
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto it = active_.find(message->easy_handle);
      if (it == active_.end()) continue;
      auto transfer = it->second;
      const CURLcode code = message->data.result;  // the message dies with the handle's removal
      finish(transfer, outcome(transfer->easy, code, transfer->sink, transfer->location));
    }
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<MultiDriver*>(user);
    if (self->stopped_) return 0;
    if (timeout_ms < 0) {
      self->timer_->cancel();
      return 0;
    }
    // curl must not be re-entered from here. A zero time-out, asked at the start of every
    // transfer, is a post: through the timer it would program the timer twice and take a turn
    // of the reactor. It replaces a wait under way, as any new time-out does.
    if (timeout_ms == 0) {
      self->timer_->cancel();
      asio::post(*self->strand_, [self] { self->act(CURL_SOCKET_TIMEOUT, 0); });
      return 0;
    }
    self->timer_->expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_->async_wait([self](boost::system::error_code ec) {
      if (!ec) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<MultiDriver*>(user);
    auto it = self->watches_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != self->watches_.end()) {
        self->forget(*it->second);
        self->watches_.erase(it);
      }
      return 0;
    }
    if (self->stopped_) return 0;
    if (it == self->watches_.end()) {
      auto watch = std::make_shared<Watch>(*self->strand_, fd);
      boost::system::error_code ec;
      watch->descriptor.assign(fd, ec);
      if (ec) return -1;  // curl then fails the transfers on this socket
      it = self->watches_.emplace(fd, std::move(watch)).first;
    }
    it->second->wanted = what;
    self->arm(it->second);
    return 0;
  }

  void forget(Watch& watch) {
    watch.gone = true;
    boost::system::error_code ignored;
    watch.descriptor.cancel(ignored);
    if (watch.descriptor.is_open()) (void)watch.descriptor.release();
  }

  // Asio re-arms the descriptor with each wait it queues (epoll_ctl MOD), so readiness that
  // came before the wait (data curl left in the socket) still wakes it.
  void arm(const std::shared_ptr<Watch>& watch) {
    if ((watch->wanted & CURL_POLL_IN) && !watch->reading) {
      watch->reading = true;
      watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_read, [this, watch](boost::system::error_code ec) {
        watch->reading = false;
        ready(watch, ec, CURL_POLL_IN, CURL_CSELECT_IN);
      });
    }
    if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) {
      watch->writing = true;
      watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_write, [this, watch](boost::system::error_code ec) {
        watch->writing = false;
        ready(watch, ec, CURL_POLL_OUT, CURL_CSELECT_OUT);
      });
    }
  }

  void ready(const std::shared_ptr<Watch>& watch, boost::system::error_code ec, int direction, int event) {
    if (watch->gone || ec == asio::error::operation_aborted) return;
    if (!(watch->wanted & direction)) return;  // curl changed its mind meanwhile
    act(watch->fd, ec ? CURL_CSELECT_ERR : event);
    if (!watch->gone) arm(watch);
  }

  std::once_flag bound_;
  std::optional<asio::strand<asio::any_io_executor>> strand_;
  std::optional<asio::steady_timer> timer_;
  CURLM* multi_ = nullptr;
  bool stopped_ = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<CURL*, std::shared_ptr<AsyncTransfer>> active_;
};

template <typename Handler>
void start_transfer(Handler handler, Request request, Limits limits, std::source_location location) {
  asio::any_io_executor caller = asio::get_associated_executor(handler);
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (auto refused = check_request(request, location)) {
    deliver(std::move(handler), {}, std::move(caller), std::unexpected(std::move(*refused)));
    return;
  }
  auto transfer = std::make_shared<AsyncTransfer>();
  transfer->easy = curl_easy_init();
  if (!transfer->easy) {
    deliver(std::move(handler), {}, std::move(caller),
            std::unexpected(HttpClientError(ErrorKind::Transport, "cannot create a transfer", location)));
    return;
  }
  transfer->request = std::move(request);
  transfer->limits = limits;
  transfer->location = location;
  transfer->headers = configure(transfer->easy, transfer->request, transfer->limits, transfer->sink);

  auto& driver = asio::use_service<MultiDriver>(asio::query(caller, asio::execution::context));
  const auto& strand = driver.strand(caller);
  if (slot.is_connected()) {
    slot.assign([&driver, strand, weak = std::weak_ptr<AsyncTransfer>(transfer)](asio::cancellation_type) {
      driver.cancel(strand, weak);
    });
    transfer->slot = slot;
  }
  transfer->handler = std::move(handler);
  transfer->caller = asio::prefer(caller, asio::execution::outstanding_work.tracked);
  driver.start(std::move(transfer));
}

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

// perform(): blocking easy transfers, pooled with their connections.
struct Client::Impl {
  Options options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  explicit Impl(Options o) : options(std::move(o)) {
    ensure_curl_global();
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

  Result perform(const Request& request, const Limits& limits, std::source_location location) const {
    if (auto refused = check_request(request, location)) return std::unexpected(std::move(*refused));
    auto easy = acquire();
    if (!easy) return std::unexpected(HttpClientError(ErrorKind::Transport, "cannot create a transfer", location));
    Sink sink;
    auto headers = configure(easy.get(), request, limits, sink);
    if (share) curl_easy_setopt(easy.get(), CURLOPT_SHARE, share);
    return outcome(easy.get(), curl_easy_perform(easy.get()), sink, location);
  }
};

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
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Result)>(
      [limits](auto handler, Request req) {
        start_transfer(std::move(handler), std::move(req), limits, std::source_location::current());
      },
      asio::use_awaitable, std::move(request));
}

}  // namespace zv::http_client
