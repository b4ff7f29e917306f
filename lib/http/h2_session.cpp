#include "lib/http/h2_session.hpp"

#include "lib/log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace zv::http::detail {
namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();

// One read takes at first this much, at most that much; one write sends up to about this much.
constexpr std::size_t kFirstReadSize = 4 * 1024;
constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kWriteChunk = 64 * 1024;
// A header block may span the HEADERS frame and this many CONTINUATION frames: at the default
// frame size that is more than the header limit can use, and an endless sequence ends here.
constexpr std::size_t kMaxContinuations = 8;
// SETTINGS entries one frame may carry; HTTP/2 defines nine.
constexpr std::size_t kMaxSettingsEntries = 16;
// What is left of a body nobody reads that is taken and dropped rather than reset.
constexpr std::size_t kDrainLimit = 64 * 1024;
// SETTINGS and PING acknowledgements queued for a client that does not read.
constexpr std::size_t kMaxOutboundAcks = 100;

std::string_view sv(const std::uint8_t* data, std::size_t size) { return {reinterpret_cast<const char*>(data), size}; }

class TokenBucket {
 public:
  TokenBucket(std::uint32_t burst, std::uint32_t rate) : tokens_(burst), burst_(burst), rate_(rate) {}
  bool take() {
    const auto now = Clock::now();
    tokens_ = std::min<double>(burst_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double tokens_;
  double burst_;
  double rate_;
  Clock::time_point last_ = Clock::now();
};

class H2Connection;

// A stream's request body as the handler reads it. Bytes that arrive before the handler asks
// wait here unacknowledged, so the client's window bounds them; bytes a reader takes are
// acknowledged at once, so an upload streams at the line's pace.
class StreamBody final : public BodySource {
 public:
  StreamBody(H2Connection& connection, std::int32_t id, asio::any_io_executor executor)
      : connection_(connection), id_(id), executor_(std::move(executor)) {}

  asio::awaitable<std::expected<BufferedBody, BodyError>> read(std::size_t limit, BodyPace pace) override;
  bool finished() const override { return ended_ && !failed_; }

  void on_data(const std::uint8_t* data, std::size_t size);
  void on_end() {
    ended_ = true;
    wake();
  }
  // The stream was reset, stalled or the connection ended: reads fail from now on.
  void fail() {
    failed_ = true;
    wake();
  }
  // What the rest of the body may send is dropped as it comes; returns what was waiting.
  std::size_t discard() {
    discard_ = true;
    const std::size_t n = pending_.size();
    pending_ = {};
    return n;
  }
  bool ended() const { return ended_; }
  bool failed() const { return failed_; }
  bool late() const { return late_; }
  // Between two arrivals, or a small body's whole-body limit, while a reader waits; never otherwise.
  Clock::time_point deadline() const { return waiting_ ? std::min(deadline_, by_) : kNever; }
  // A small body past its whole-body limit: the read answers too_slow (408), the stream stays
  // for that answer.
  bool overdue(Clock::time_point now) const { return waiting_ && by_ <= now; }
  void expire() {
    late_ = true;
    fail();
  }

 private:
  void wake() {
    if (wake_) wake_->cancel();
  }

  H2Connection& connection_;
  std::int32_t id_;
  asio::any_io_executor executor_;
  std::optional<asio::steady_timer> wake_;  // made by the first read that waits
  std::string pending_;
  std::string* out_ = nullptr;  // the reader's buffer while a read runs
  std::size_t limit_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  bool discard_ = false;
  bool waiting_ = false;
  bool late_ = false;
  Clock::time_point deadline_ = kNever;
  Clock::time_point by_ = kNever;
};

struct StreamState {
  std::int32_t id = 0;
  RequestHead head;
  std::string authority;
  std::string cookie;
  bool has_cookie = false;
  bool header_too_large = false;
  bool head_request = false;
  std::shared_ptr<StreamBody> body;
  std::optional<Request> request;
  bool dispatched = false;  // the request went to the handler, or waits to
  bool handler_running = false;
  bool request_ended = false;  // the client's END_STREAM came
  std::optional<std::uint64_t> declared;  // the request's content-length
  std::uint64_t received = 0;              // body bytes so far
  bool closed = false;  // the library closed the stream (both sides done, or a reset)
  bool reset_sent = false;
  // The answer, held until the client has taken it.
  Response answer;
  std::size_t answer_sent = 0;
  bool answer_submitted = false;
  bool answer_done = false;
  Clock::time_point answer_deadline = kNever;
  // A small rest of the body, taken and dropped after the answer, for a short time only.
  Clock::time_point drain_deadline = kNever;
};

// Fields that only mean something on an HTTP/1.1 connection (RFC 9113 8.2.2).
bool connection_specific(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" || lower_name == "proxy-connection" ||
         lower_name == "transfer-encoding" || lower_name == "upgrade";
}

struct Callbacks {
  nghttp2_session_callbacks* value = nullptr;
  Callbacks();
  ~Callbacks() { nghttp2_session_callbacks_del(value); }
};

class H2Connection {
 public:
  H2Connection(DeadlineStream<tcp>& stream, const Handler& handler, const ServerOptions& options,
               ConnectionControl& control, tcp::endpoint remote, Http2Limits limits)
      : stream_(stream),
        socket_(stream.socket()),
        handler_(handler),
        options_(options),
        control_(control),
        remote_(remote),
        limits_(limits),
        control_frames_(limits.control_burst, limits.control_rate),
        cut_streams_(limits.reset_burst, limits.reset_rate),
        watchdog_(socket_.get_executor(), kNever),
        event_(socket_.get_executor(), kNever) {}
  ~H2Connection() {
    if (session_) nghttp2_session_del(session_);
  }
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  asio::awaitable<void> run();

  // Acknowledged before the next write: the connection's window counts it even when the
  // stream has closed meanwhile.
  void consume(std::int32_t id, std::size_t n) {
    if (n != 0) consumed_.emplace_back(id, n);
  }
  void consumed_now() {
    apply_consumed();
    flush();
  }
  // A deadline that may come before the watchdog's next wake.
  void watch(Clock::time_point at) {
    if (at < watchdog_at_) watchdog_.cancel();
  }
  const ServerOptions& options() const { return options_; }

  friend struct Callbacks;

 private:
  static H2Connection& self(void* user_data) { return *static_cast<H2Connection*>(user_data); }
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* user_data);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_data_chunk(nghttp2_session*, std::uint8_t flags, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* user_data);
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user_data);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static ssize_t read_answer(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source* source, void* user_data);

  bool start_session();
  StreamState* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  void dispatch(const std::shared_ptr<StreamState>& s);
  // Starts the handlers of the requests just read; returns the one to run in place, if any.
  std::shared_ptr<StreamState> start_ready();
  asio::awaitable<void> run_handler(std::shared_ptr<StreamState> s);
  void submit_answer(StreamState& s, Response res);
  void reset(StreamState& s, std::uint32_t code) {
    if (s.reset_sent || s.closed) return;
    s.reset_sent = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code);
  }
  // Abuse or a broken peer: GOAWAY with `code`, then the connection closes.
  void terminate(std::uint32_t code, std::string_view why) {
    if (terminated_) return;
    terminated_ = true;
    log::debug("http::server", "HTTP/2 connection from {} ends: {}", remote_.address().to_string(), why);
    nghttp2_session_terminate_session(session_, code);
  }
  void begin_shutdown();
  void apply_consumed() {
    for (auto [id, n] : consumed_) nghttp2_session_consume(session_, id, n);
    consumed_.clear();
  }
  void flush();
  void close_connection();
  void notify() { event_.cancel(); }
  asio::awaitable<void> wait_event() {
    event_.expires_at(kNever);
    co_await event_.async_wait(kTuple);
  }
  asio::awaitable<void> watchdog();
  void note_idle() {
    if (streams_.empty() && running_ == 0) {
      idle_deadline_ = Clock::now() + options_.idle_timeout;
      watch(idle_deadline_);
    }
  }

  DeadlineStream<tcp>& stream_;
  tcp::socket& socket_;
  const Handler& handler_;
  const ServerOptions& options_;
  ConnectionControl& control_;
  tcp::endpoint remote_;
  Http2Limits limits_;
  asio::any_io_executor executor_;
  nghttp2_session* session_ = nullptr;

  std::unordered_map<std::int32_t, std::shared_ptr<StreamState>> streams_;
  std::vector<std::pair<std::int32_t, std::size_t>> consumed_;
  std::vector<std::shared_ptr<StreamState>> ready_;  // requests read, handlers not yet started
  std::size_t running_ = 0;  // handlers that have not returned
  std::size_t orphans_ = 0;  // of those, handlers whose stream is gone
  std::size_t held_bytes_ = 0;
  std::size_t block_bytes_ = 0;      // decoded size of the header block being read
  std::int32_t header_stream_ = 0;   // the stream whose header block is incomplete
  Clock::time_point header_deadline_ = kNever;
  Clock::time_point idle_deadline_ = kNever;
  // Past its age a connection takes no further stream (GOAWAY), as over HTTP/1.1.
  Clock::time_point retire_at_ = kNever;
  Clock::time_point write_deadline_ = kNever;
  TokenBucket control_frames_;
  TokenBucket cut_streams_;

  std::vector<std::uint8_t> out_;
  bool writing_ = false;
  bool receiving_ = false;
  bool closing_ = false;
  bool terminated_ = false;
  bool shutting_down_ = false;
  bool watchdog_running_ = false;
  asio::steady_timer watchdog_;
  Clock::time_point watchdog_at_ = kNever;
  asio::steady_timer event_;  // wakes run(): the connection closed, a handler returned
};

Callbacks::Callbacks() {
  nghttp2_session_callbacks_new(&value);
  nghttp2_session_callbacks_set_on_begin_headers_callback(value, &H2Connection::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(value, &H2Connection::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(value, &H2Connection::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(value, &H2Connection::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(value, &H2Connection::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(value, &H2Connection::on_frame_send);
}

const Callbacks& callbacks() {
  static const Callbacks instance;
  return instance;
}

void StreamBody::on_data(const std::uint8_t* data, std::size_t size) {
  if (failed_ || discard_) {
    connection_.consume(id_, size);
    return;
  }
  if (out_ == nullptr) {
    pending_.append(reinterpret_cast<const char*>(data), size);
    return;
  }
  out_->append(reinterpret_cast<const char*>(data), size);
  connection_.consume(id_, size);
  deadline_ = Clock::now() + connection_.options().body_timeout;
  if (out_->size() > limit_) wake();
}

asio::awaitable<std::expected<BufferedBody, BodyError>> StreamBody::read(std::size_t limit, BodyPace pace) {
  auto failure = [this] { return body_read_error(late_); };
  if (failed_) co_return failure();
  by_ = pace == BodyPace::small ? Clock::now() + connection_.options().small_body_timeout : kNever;
  BufferedBody out;
  out.data = std::move(pending_);
  pending_ = {};
  connection_.consume(id_, out.data.size());
  out_ = &out.data;
  limit_ = limit;
  if (!out.data.empty()) connection_.consumed_now();
  while (!ended_ && !failed_ && out.data.size() <= limit) {
    waiting_ = true;
    deadline_ = Clock::now() + connection_.options().body_timeout;
    connection_.watch(std::min(deadline_, by_));
    if (!wake_) wake_.emplace(executor_);
    wake_->expires_at(kNever);
    co_await wake_->async_wait(kTuple);
    waiting_ = false;
    connection_.consumed_now();
  }
  out_ = nullptr;
  if (failed_) co_return failure();
  if (out.data.size() > limit) {
    out.data.resize(limit);
    out.truncated = true;
    discard_ = true;
  }
  co_return out;
}

int H2Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto& c = self(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  c.block_bytes_ = 0;
  c.header_stream_ = frame->hd.stream_id;
  c.header_deadline_ = Clock::now() + c.options_.header_timeout;
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<StreamState>();
  s->id = frame->hd.stream_id;
  s->head.version(20);
  c.streams_.emplace(s->id, std::move(s));
  return 0;
}

int H2Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                            const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
  auto& c = self(user_data);
  if (c.terminated_ || frame->hd.type != NGHTTP2_HEADERS) return 0;
  // As SETTINGS_MAX_HEADER_LIST_SIZE counts it: what the fields decode to, not what they weigh
  // on the wire, so a block of references to one large table entry counts in full.
  c.block_bytes_ += namelen + valuelen + 32;
  if (c.block_bytes_ > c.options_.header_limit * c.limits_.header_bomb_factor) {
    c.terminate(NGHTTP2_ENHANCE_YOUR_CALM, "a header block that decodes to far more than the header limit");
    return 0;
  }
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers are not kept
  auto* s = c.find(frame->hd.stream_id);
  if (s == nullptr || s->header_too_large) return 0;
  if (c.block_bytes_ > c.options_.header_limit) {
    s->header_too_large = true;
    return 0;
  }
  const auto n = sv(name, namelen);
  const auto v = sv(value, valuelen);
  if (n.starts_with(':')) {
    if (n == ":method")
      s->head.method_string(v);
    else if (n == ":path")
      s->head.target(v);
    else if (n == ":authority")
      s->authority = v;
  } else if (n == "cookie") {
    // HTTP/2 may send each cookie as a field of its own; the handlers read one header.
    if (s->has_cookie) s->cookie += "; ";
    s->cookie += v;
    s->has_cookie = true;
  } else {
    s->head.insert(boost::beast::string_view(n.data(), n.size()), boost::beast::string_view(v.data(), v.size()));
  }
  return 0;
}

int H2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto& c = self(user_data);
  const bool ack = (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0;
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  bool control = false;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      if (c.header_stream_ == frame->hd.stream_id) c.header_stream_ = 0;
      auto it = c.streams_.find(frame->hd.stream_id);
      if (it == c.streams_.end()) break;
      const auto s = it->second;
      if (end_stream) s->request_ended = true;
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) c.dispatch(s);
      if (end_stream && s->body) s->body->on_end();
      break;
    }
    case NGHTTP2_DATA:
      if (end_stream) {
        auto* s = c.find(frame->hd.stream_id);
        if (s) s->request_ended = true;
        if (s && s->body) s->body->on_end();
      } else if (frame->hd.length == 0) {
        control = true;
      }
      break;
    case NGHTTP2_PING:
    case NGHTTP2_SETTINGS:
      control = !ack;
      break;
    case NGHTTP2_PRIORITY:
      control = true;
      break;
    default:
      break;
  }
  if (control && !c.control_frames_.take())
    c.terminate(NGHTTP2_ENHANCE_YOUR_CALM, "control frames faster than the limit");
  return 0;
}

int H2Connection::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                std::size_t len, void* user_data) {
  auto& c = self(user_data);
  auto* s = c.find(id);
  if (s != nullptr) s->received += len;
  if (s == nullptr || !s->body)
    c.consume(id, len);
  else
    s->body->on_data(data, len);
  return 0;
}

int H2Connection::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data) {
  auto& c = self(user_data);
  auto it = c.streams_.find(id);
  if (it == c.streams_.end()) return 0;
  auto s = std::move(it->second);
  c.streams_.erase(it);
  s->closed = true;
  if (c.header_stream_ == id) c.header_stream_ = 0;
  if (s->body) {
    c.consume(id, s->body->discard());
    if (s->handler_running) s->body->fail();
  }
  if (s->answer_submitted && !s->answer_done) c.held_bytes_ -= s->answer.body().size();
  if (s->handler_running) ++c.orphans_;
  // Requests ended before their answer: each one may have cost a handler's work.
  if (s->dispatched && !s->answer_done && !c.cut_streams_.take())
    c.terminate(NGHTTP2_ENHANCE_YOUR_CALM, "streams reset faster than the limit");
  c.note_idle();
  return 0;
}

int H2Connection::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto& c = self(user_data);
  if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* s = c.find(frame->hd.stream_id);
  if (s == nullptr || !s->answer_submitted) return 0;
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    if (s->answer_deadline != kNever) s->answer_deadline = Clock::now() + c.options_.write_timeout;
    return 0;
  }
  s->answer_done = true;
  s->answer_deadline = kNever;
  c.held_bytes_ -= s->answer.body().size();
  s->answer.body() = {};
  // The answer is whole; a body still coming is not wanted (RFC 9113 8.1). A small rest is
  // taken and dropped, as over HTTP/1.1: clients that take a reset for a failure see none.
  if (!s->request_ended) {
    if (s->body) c.consume(s->id, s->body->discard());
    const bool small_rest = s->declared && *s->declared >= s->received && *s->declared - s->received <= kDrainLimit;
    if (!small_rest) {
      c.reset(*s, NGHTTP2_NO_ERROR);
    } else {
      s->drain_deadline = Clock::now() + c.options_.drain_timeout;
      c.watch(s->drain_deadline);
    }
  }
  return 0;
}

ssize_t H2Connection::read_answer(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                  std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
  auto* s = static_cast<StreamState*>(source->ptr);
  const auto& body = s->answer.body();
  const std::size_t n = std::min(length, body.size() - s->answer_sent);
  std::memcpy(buf, body.data() + s->answer_sent, n);
  s->answer_sent += n;
  if (s->answer_sent == body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

bool H2Connection::start_session() {
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) return false;
  std::unique_ptr<nghttp2_option, decltype(&nghttp2_option_del)> owned(option, &nghttp2_option_del);
  // Bodies are acknowledged as handlers read them, not as they arrive.
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_max_outbound_ack(option, kMaxOutboundAcks);
  nghttp2_option_set_max_settings(option, kMaxSettingsEntries);
  nghttp2_option_set_max_continuations(option, kMaxContinuations);
  nghttp2_option_set_stream_reset_rate_limit(option, limits_.reset_burst, limits_.reset_rate);
  if (nghttp2_session_server_new2(&session_, callbacks().value, this, option) != 0) {
    session_ = nullptr;
    return false;
  }
  const std::array<nghttp2_settings_entry, 5> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(limits_.stream_window)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(options_.header_limit)},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      // No priority tree: closed streams are not kept for it.
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  }};
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) return false;
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, limits_.connection_window) == 0;
}

void H2Connection::dispatch(const std::shared_ptr<StreamState>& s) {
  if (auto it = s->head.find(Field::content_length); it != s->head.end()) {
    std::uint64_t n = 0;
    const auto v = it->value();
    if (std::from_chars(v.data(), v.data() + v.size(), n).ec == std::errc{}) s->declared = n;
  }
  if (s->header_too_large) {
    submit_answer(*s, error_answer(Status::request_header_fields_too_large, "Request Header Fields Too Large"));
    return;
  }
  if (held_bytes_ > limits_.held_answer_bytes) {
    reset(*s, NGHTTP2_REFUSED_STREAM);
    return;
  }
  if (s->head.find(Field::host) == s->head.end() && !s->authority.empty())
    s->head.set(Field::host, boost::beast::string_view(s->authority.data(), s->authority.size()));
  if (s->has_cookie) s->head.set(Field::cookie, s->cookie);
  // As over HTTP/1.1, a request names exactly one host.
  if (s->head.count(Field::host) != 1) {
    submit_answer(*s, bad_request_answer());
    return;
  }
  s->head_request = s->head.method() == Method::head;
  s->body = std::make_shared<StreamBody>(*this, s->id, executor_);
  s->request.emplace(std::move(s->head), s->body, remote_);
  s->dispatched = true;
  ready_.push_back(s);
}

std::shared_ptr<StreamState> H2Connection::start_ready() {
  // Once the library's read has returned: no handler runs inside it, and a stream reset in the
  // same read as its headers costs no handler at all.
  auto ready = std::move(ready_);
  ready_.clear();
  std::erase_if(ready, [this](const auto& s) { return s->closed || closing_; });
  for (auto& s : ready) {
    s->handler_running = true;
    ++running_;
  }
  // A lone request whose body is whole, on a connection with no other handler running, is
  // served by the reading coroutine itself, as over HTTP/1.1: a spawn and its trip through the
  // scheduler cost a third of such a request. Until it has answered the connection reads on no
  // further; requests that come together each get a coroutine of their own.
  if (ready.size() == 1 && running_ == 1 && ready.front()->request_ended) return std::move(ready.front());
  for (auto& s : ready) asio::co_spawn(executor_, run_handler(std::move(s)), asio::detached);
  return nullptr;
}

asio::awaitable<void> H2Connection::run_handler(std::shared_ptr<StreamState> s) {
  Response res = co_await answer_of(handler_, *s->request);
  s->handler_running = false;
  --running_;
  notify();  // run() may wait for the handlers to return, or for orphans to go
  if (s->closed) {
    --orphans_;
    note_idle();
    co_return;
  }
  // Cut by its stall limit: no answer, as over HTTP/1.1; a small body past its whole-body limit
  // is answered (408).
  if ((s->body->failed() && !s->body->late()) || closing_) co_return;
  submit_answer(*s, std::move(res));
}

void H2Connection::submit_answer(StreamState& s, Response res) {
  if (closing_ || s.closed || s.reset_sent) return;
  const unsigned code = res.result_int();
  frame_payload(res);
  // HEAD keeps the length the body would have had, as over HTTP/1.1, but not the body.
  if (s.head_request) res.body() = {};
  const std::string status = std::to_string(code);
  std::size_t name_bytes = 0;
  for (const auto& field : res) name_bytes += field.name_string().size();
  std::string names;
  names.reserve(name_bytes);  // the field entries point into it
  std::vector<nghttp2_nv> fields;
  fields.reserve(std::distance(res.begin(), res.end()) + 1);
  auto nv = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  fields.push_back(nv(":status", status));
  for (const auto& field : res) {
    const auto name = field.name_string();
    const std::size_t at = names.size();
    for (char ch : name) names.push_back((ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch);
    const std::string_view lower(names.data() + at, name.size());
    if (connection_specific(lower)) continue;
    fields.push_back(nv(lower, {field.value().data(), field.value().size()}));
  }
  s.answer = std::move(res);
  s.answer_submitted = true;
  const bool with_body = !s.head_request && !s.answer.body().empty();
  nghttp2_data_provider provider{};
  provider.source.ptr = &s;
  provider.read_callback = &H2Connection::read_answer;
  // The library copies the fields; the body stays here until it is sent.
  if (nghttp2_submit_response(session_, s.id, fields.data(), fields.size(), with_body ? &provider : nullptr) != 0) {
    s.answer = {};
    return;
  }
  held_bytes_ += s.answer.body().size();
  flush();
  // Most answers are gone by now; the rest wait for the client's window, but not for ever.
  if (!s.answer_done && !s.closed) {
    s.answer_deadline = Clock::now() + options_.write_timeout;
    watch(s.answer_deadline);
  }
}

void H2Connection::begin_shutdown() {
  if (shutting_down_ || closing_ || session_ == nullptr) return;
  shutting_down_ = true;
  // Streams the client opened so far are served; later ones are refused by the library.
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  flush();
}

void H2Connection::flush() {
  // Inside the library's read the frames wait: it may not be entered again, and run() flushes
  // once the read returns.
  if (writing_ || closing_ || receiving_) return;
  for (;;) {
    apply_consumed();
    out_.clear();
    while (out_.size() < kWriteChunk) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return close_connection();
      if (n == 0) {
        if (consumed_.empty()) break;
        apply_consumed();  // window updates for what the callbacks just released
        continue;
      }
      out_.insert(out_.end(), data, data + n);
    }
    if (out_.empty()) break;
    // The socket is non-blocking: most writes go at once, without a trip through the scheduler.
    boost::system::error_code ec;
    std::size_t written = socket_.write_some(asio::buffer(out_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      written = 0;
    } else if (ec) {
      return close_connection();
    }
    if (written == out_.size()) continue;
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(written));
    writing_ = true;
    write_deadline_ = Clock::now() + options_.write_timeout;
    watch(write_deadline_);
    asio::async_write(socket_, asio::buffer(out_), [this](boost::system::error_code ec, std::size_t) {
      writing_ = false;
      write_deadline_ = kNever;
      if (ec) close_connection();
      flush();
      notify();
    });
    return;
  }
  if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) close_connection();
}

void H2Connection::close_connection() {
  if (closing_) return;
  closing_ = true;
  boost::system::error_code ec;
  socket_.cancel(ec);
  for (auto& [id, s] : streams_)
    if (s->body) s->body->fail();
  watchdog_.cancel();
  notify();
}

asio::awaitable<void> H2Connection::watchdog() {
  while (!closing_) {
    const auto now = Clock::now();
    Clock::time_point next = kNever;
    auto due = [&](Clock::time_point at) {
      if (at <= now) return true;
      next = std::min(next, at);
      return false;
    };
    if (due(write_deadline_)) {
      close_connection();
      break;
    }
    if (streams_.empty() && running_ == 0 && due(idle_deadline_)) terminate(NGHTTP2_NO_ERROR, "idle");
    if (due(retire_at_)) {
      retire_at_ = kNever;
      begin_shutdown();
    }
    // A header block that stops half way holds the connection: no other frame may come between.
    if (header_stream_ != 0 && due(header_deadline_)) terminate(NGHTTP2_NO_ERROR, "a header block stalled");
    for (auto& [id, s] : streams_) {
      if (s->body && due(s->body->deadline())) {
        if (s->body->overdue(now)) {
          s->body->expire();
        } else {
          s->body->fail();
          reset(*s, NGHTTP2_CANCEL);
        }
      }
      if (due(s->answer_deadline)) {
        s->answer_deadline = kNever;
        reset(*s, NGHTTP2_CANCEL);
      }
      if (due(s->drain_deadline)) {
        s->drain_deadline = kNever;
        reset(*s, NGHTTP2_NO_ERROR);
      }
    }
    flush();
    if (closing_) break;
    watchdog_at_ = next;
    watchdog_.expires_at(next);
    co_await watchdog_.async_wait(kTuple);
    watchdog_at_ = kNever;
  }
  watchdog_running_ = false;
  notify();
}

asio::awaitable<void> H2Connection::run() {
  executor_ = co_await asio::this_coro::executor;
  if (!start_session()) co_return;
  // An HTTP/2 connection is always "idle" to stop(): what it does is send GOAWAY.
  control_.idle = true;
  control_.cancel = [this] { begin_shutdown(); };
  idle_deadline_ = Clock::now() + options_.idle_timeout;
  retire_at_ = Clock::now() + options_.max_connection_age;
  watchdog_running_ = true;
  asio::co_spawn(executor_, watchdog(), asio::detached);
  if (control_.stopping) begin_shutdown();
  flush();
  // Small while the connection only asks for pages; grown when reads fill it (uploads).
  std::vector<std::uint8_t> buffer(kFirstReadSize);
  while (!closing_) {
    // Handlers cut short by resets run on; past the stream limit the client waits for them.
    if (nghttp2_session_want_read(session_) == 0 || orphans_ >= limits_.max_concurrent_streams) {
      co_await wait_event();
      continue;
    }
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) {
      close_connection();
      break;
    }
    if (n == buffer.size() && buffer.size() < kReadSize) buffer.resize(std::min(kReadSize, 2 * buffer.size()));
    receiving_ = true;
    const ssize_t rv = nghttp2_session_mem_recv(session_, buffer.data(), n);
    receiving_ = false;
    if (rv < 0) {
      if (rv == NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
        close_connection();
        break;
      }
      terminate(rv == NGHTTP2_ERR_FLOODED ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR, nghttp2_strerror(static_cast<int>(rv)));
    }
    if (header_stream_ != 0) watch(header_deadline_);
    if (auto lone = start_ready()) co_await run_handler(std::move(lone));
    flush();
  }
  control_.cancel = nullptr;
  control_.idle = false;
  while (watchdog_running_ || writing_ || running_ != 0) co_await wait_event();
  boost::system::error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  stream_.close();
}

}  // namespace

asio::awaitable<Protocol> sniff_protocol(DeadlineStream<tcp>& stream, const ServerOptions& options,
                                         ConnectionControl& control) {
  auto& socket = stream.socket();
  // The timer's handler may already be queued when the sniff ends: it checks this first.
  auto live = std::make_shared<bool>(true);
  // The wait for a first request ends with the idle limit, or the connection's age if sooner.
  asio::steady_timer limit(socket.get_executor(), std::min(options.idle_timeout, options.max_connection_age));
  limit.async_wait([live, &socket](boost::system::error_code ec) {
    if (ec || !*live) return;
    *live = false;
    boost::system::error_code ignored;
    socket.cancel(ignored);
  });
  std::array<char, kH2Preface.size()> seen;
  Protocol protocol = Protocol::none;
  std::optional<Clock::time_point> partial_until;
  auto pause = std::chrono::milliseconds(2);
  control.idle = true;
  while (*live && !control.stopping) {
    auto [ec, n] = co_await socket.async_receive(asio::buffer(seen), asio::socket_base::message_peek, kTuple);
    if (ec || n == 0) break;
    const std::string_view got(seen.data(), n);
    if (!kH2Preface.starts_with(got)) {
      protocol = Protocol::http1;
      break;
    }
    if (n == kH2Preface.size()) {
      protocol = Protocol::http2;
      break;
    }
    // The preface so far, in pieces: look again in a while (peeking takes nothing, so a wait
    // for more bytes would return at once), less often the longer it takes, and no longer than
    // a header may take. Then HTTP/1.1 has it, and refuses it.
    const auto now = Clock::now();
    if (!partial_until) partial_until = now + options.header_timeout;
    if (now >= *partial_until) {
      protocol = Protocol::http1;
      break;
    }
    asio::steady_timer wait(socket.get_executor(), pause);
    co_await wait.async_wait(kTuple);
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(100));
  }
  control.idle = false;
  *live = false;
  limit.cancel();
  co_return protocol;
}

asio::awaitable<void> serve_h2_connection(DeadlineStream<tcp>& stream, const Handler& handler,
                                          const ServerOptions& options, ConnectionControl& control,
                                          tcp::endpoint remote, Http2Limits limits) {
  H2Connection connection(stream, handler, options, control, remote, limits);
  co_await connection.run();
}

}  // namespace zv::http::detail
