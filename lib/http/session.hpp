#pragma once
// One connection's request loop, shared by the server (TCP) and the fuzz target (a local
// socket pair). Not part of the library's interface.

#include "lib/http/presence.hpp"
#include "lib/http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <limits>
#include <optional>

namespace zv::http::detail {

namespace beast = boost::beast;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Where a failing handler or connection is reported: the server logs it, the fuzz target stops.
void report_failure(std::string_view what);

// What stop() may do to a connection, on the connection's own executor.
struct ConnectionControl {
  bool idle = false;
  bool stopping = false;
  std::function<void()> cancel;
};

// A body read that failed: one that took too long (408), or any other (400); the same over
// HTTP/1.1 and HTTP/2.
inline std::unexpected<BodyError> body_read_error(bool late) {
  if (late) return std::unexpected(BodyError{BodyError::Kind::too_slow, "The request body took too long to arrive"});
  return std::unexpected(BodyError{BodyError::Kind::read_failed, "Failed to read the request body"});
}

// Frames an answer's payload. The statuses that carry no body lose it, and their length too:
// Beast refuses to frame a body for them, and the length it writes would tell a cache that a
// 304's stored representation is empty.
inline void frame_payload(Response& res) {
  const auto code = res.result_int();
  const bool bodiless = code < 200 || code == 204 || code == 304;
  if (bodiless) res.body().clear();
  res.prepare_payload();
  if (bodiless) res.erase(beast_http::field::content_length);
}

// A request's body, read from the connection on first use.
template <class Stream>
class ConnectionBody final : public BodySource {
 public:
  using Parser = beast_http::request_parser<beast_http::buffer_body>;
  ConnectionBody(Stream& stream, beast::flat_buffer& buffer, Parser& parser, const ServerOptions& options, bool expect_continue)
      : stream_(stream), buffer_(buffer), parser_(parser), options_(options), expect_continue_(expect_continue) {}

  asio::awaitable<std::expected<BufferedBody, BodyError>> read(std::size_t limit, BodyPace pace) override {
    if (pace == BodyPace::upload) co_return co_await read_until(limit, std::nullopt);
    co_return co_await read_until(limit, Clock::now() + options_.small_body_timeout);
  }
  // Reads what is left of a body the handler did not read, and drops it; a body that is not
  // whole within the drain limit leaves the connection to close after the answer.
  asio::awaitable<void> drain(std::size_t limit) {
    auto rest = co_await read_until(limit, Clock::now() + options_.drain_timeout);
    (void)rest;
  }
  bool finished() const override { return parser_.is_done() && failure_ == Failure::none; }
  // The body broke the framing: the answer is 400 and the connection closes.
  bool malformed() const { return failure_ == Failure::malformed; }
  // The connection failed under the read: nothing more can be said on it.
  bool lost() const { return failure_ == Failure::lost; }
  // Bytes of the body may still come that nobody has read.
  bool unread() const { return failure_ == Failure::none && !parser_.is_done() && !expect_continue_; }

 private:
  using Clock = std::chrono::steady_clock;
  // Reads up to `limit` bytes, by `by` in all when there is a deadline.
  asio::awaitable<std::expected<BufferedBody, BodyError>> read_until(std::size_t limit, std::optional<Clock::time_point> by) {
    BufferedBody out;
    if (parser_.is_done()) co_return out;
    if (expect_continue_) {
      expect_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(options_.write_timeout);
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
      if (ec) co_return fail(Failure::lost);
    }
    // Every chunk already buffered in one turn; the header read stays one piece a call, so that
    // it never runs into the body.
    parser_.eager(true);
    // One byte past the limit tells a body at the limit from a longer one.
    std::size_t wanted = limit + 1;
    if (auto declared = parser_.content_length_remaining()) wanted = std::min<std::uint64_t>(wanted, *declared);
    // The read room follows the client: a body that fills it gets twice as much the next time,
    // up to 64 KiB steps (which save a thousand turns a megabyte), and one that trickles a
    // kilobyte. A connection that sends little holds little while it waits.
    constexpr std::size_t kReadRoom = 64 * 1024;
    constexpr std::size_t kTrickleRoom = 1024;
    std::size_t room = kTrickleRoom;
    // What came with the header is parsed in place, as the header is; the socket only for the rest.
    for (;;) {
      if (buffer_.size() != 0) {
        auto old = out.data.size();
        // Room for the bytes that came, so the body grows by what arrived.
        const std::size_t grow = std::max<std::size_t>(std::min<std::size_t>(buffer_.size(), wanted > old ? wanted - old : 0), 1);
        out.data.resize(old + grow);
        auto& body = parser_.get().body();
        body.data = out.data.data() + old;
        body.size = grow;
        body.more = true;
        // A chunked body's parser is shown no more than the header's limit at a time: a chunk
        // line or a trailer that does not end within it is refused, however its bytes were split.
        const auto window = parser_.chunked() ? asio::buffer(buffer_.data(), options_.header_limit) : buffer_.data();
        beast::error_code ec;
        const std::size_t taken = parser_.put(window, ec);
        buffer_.consume(taken);
        out.data.resize(old + grow - body.size);
        if (ec && ec != beast_http::error::need_buffer && ec != beast_http::error::need_more) co_return fail(Failure::malformed);
        if (out.data.size() > limit) {
          out.data.resize(limit);
          out.truncated = true;
          break;
        }
        if (parser_.is_done()) break;
        if (taken != 0) continue;
        if (buffer_.size() >= options_.header_limit) co_return fail(Failure::malformed);
      }
      // The stall limit is counted from the last bytes that came. A body with a deadline is
      // answered when it passes (the read is cancelled, the connection stays writable); a stall
      // of an upload is cut unanswered.
      const auto stall = Clock::now() + options_.body_timeout;
      if (by)
        stream_.expires_at(std::min(stall, *by), Stream::OnExpiry::cancel);
      else
        stream_.expires_at(stall);
      // What a fast body left behind is not kept for a slow one.
      if (buffer_.capacity() > 2 * (buffer_.size() + room) + kTrickleRoom) buffer_.shrink_to_fit();
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(room), kTuple);
      if (ec) co_return fail(by && ec == beast::error::timeout ? Failure::late : Failure::lost);
      buffer_.commit(n);
      room = std::clamp<std::size_t>(2 * n, kTrickleRoom, kReadRoom);
    }
    co_return out;
  }

  enum class Failure { none, malformed, lost, late };
  std::unexpected<BodyError> fail(Failure failure) {
    failure_ = failure;
    return body_read_error(failure == Failure::late);
  }

  Stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  const ServerOptions& options_;
  bool expect_continue_;
  Failure failure_ = Failure::none;
};

inline Response error_answer(Status status, std::string text) {
  auto res = text_response(status, std::move(text));
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

inline Response bad_request_answer() { return error_answer(Status::bad_request, "Bad Request"); }

// After an answer that leaves request bytes unread, stop sending and drain for a moment,
// so that the client reads the answer instead of a reset.
template <class Stream>
asio::awaitable<void> linger_close(Stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(asio::socket_base::shutdown_send, ec);
  std::array<char, 16 * 1024> sink;
  std::size_t drained = 0;
  stream.expires_after(std::chrono::seconds(1));
  while (drained < 4 * 1024 * 1024) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
    drained += n;
  }
  stream.close();
}

// Answers a request that cannot be served and closes the connection.
template <class Stream>
asio::awaitable<void> refuse(Stream& stream, Response& answer, const ServerOptions& options) {
  stream.expires_after(options.write_timeout);
  auto [ec, n] = co_await beast_http::async_write(stream, answer, kTuple);
  if (!ec) co_await linger_close(stream);
}

// Most answers fit the socket's send buffer: written at once, they need neither a deadline nor
// a trip through the scheduler. The rest goes out asynchronously under the write deadline. The
// socket is in non-blocking mode, so the first attempt never waits.
template <class Stream, class Serializer>
asio::awaitable<beast::error_code> write_answer(Stream& stream, Serializer& serializer, const ServerOptions& options,
                                               bool header_only) {
  beast::error_code ec;
  if (header_only)
    beast_http::write_header(stream.socket(), serializer, ec);
  else
    beast_http::write(stream.socket(), serializer, ec);
  if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  stream.expires_after(options.write_timeout);
  if (header_only)
    std::tie(ec, std::ignore) = co_await beast_http::async_write_header(stream, serializer, kTuple);
  else
    std::tie(ec, std::ignore) = co_await beast_http::async_write(stream, serializer, kTuple);
  co_return ec;
}

// The handler's answer, or 500 when it fails: the failure is reported and the connection goes on.
inline asio::awaitable<Response> answer_of(const Handler& handler, Request& request) {
  try {
    co_return co_await handler(request);
  } catch (const std::exception& e) {
    report_failure(std::string("Request handler failed: ") + e.what());
  } catch (...) {
    report_failure("Request handler failed with a non-standard exception");
  }
  co_return text_response(Status::internal_server_error, "Internal Server Error");
}

// A folded header line (obs-fold: a line break followed by a space or a tab) is refused, as
// RFC 9112 5.2 allows: the parser would join it to the line before, and a proxy in front may
// read it as a header of its own. Beast takes a header's fields whole, fold and all, so a line
// break that starts a fold always lies inside what one call took.
inline bool has_obs_fold(std::string_view taken) {
  for (auto at = taken.find("\r\n"); at != std::string_view::npos; at = taken.find("\r\n", at + 2)) {
    if (at + 2 < taken.size() && (taken[at + 2] == ' ' || taken[at + 2] == '\t')) return true;
  }
  return false;
}

template <class Parser>
void put_header(Parser& parser, beast::flat_buffer& buffer, beast::error_code& ec) {
  const std::size_t taken = parser.put(buffer.data(), ec);
  if (has_obs_fold({static_cast<const char*>(buffer.data().data()), taken})) ec = beast_http::error::bad_value;
  buffer.consume(taken);
}

// Whether the client closed the connection while its request is handled: with the body read,
// the socket has nothing more to give but its end. Looked at without waiting, when asked.
template <class Stream>
struct ConnectionPresence {
  Stream* stream;
  const ConnectionBody<Stream>* body;
  static bool gone(const void* self) {
    const auto& p = *static_cast<const ConnectionPresence*>(self);
    if (!p.body->finished()) return false;
    char byte = 0;
    const auto n = ::recv(p.stream->socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
};

// The socket of `stream` must be in non-blocking mode (see write_answer).
template <class Stream>
asio::awaitable<void> serve_connection(Stream& stream, const Handler& handler, const ServerOptions& options,
                                       ConnectionControl& control, asio::ip::tcp::endpoint remote) {
  // Small, so that thousands of idle connections cost little; the header reader grows it.
  constexpr std::size_t kFirstRead = 1024;
  // Past its age a connection takes no further request.
  const auto retire_at = std::chrono::steady_clock::now() + options.max_connection_age;
  beast::flat_buffer buffer;
  for (;;) {
    if (control.stopping) break;
    if (buffer.size() == 0) {
      if (buffer.capacity() > 4 * kFirstRead) buffer.shrink_to_fit();
      control.idle = true;
      stream.expires_at(std::min(std::chrono::steady_clock::now() + options.idle_timeout, retire_at));
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kFirstRead), kTuple);
      control.idle = false;
      if (ec) break;
      buffer.commit(n);
    }

    typename ConnectionBody<Stream>::Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.header_limit, UINT32_MAX)));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // A header that is already buffered (the usual case after the first read) is parsed in
    // place; the socket is read only for the rest of it.
    beast::error_code hec;
    for (bool armed = false;;) {
      if (buffer.size() != 0) {
        put_header(parser, buffer, hec);
        if (hec != beast_http::error::need_more) break;
        hec = {};
      }
      if (!armed) {
        stream.expires_after(options.header_timeout);
        armed = true;
      }
      const std::size_t room = std::clamp<std::size_t>(buffer.capacity() - buffer.size(), 512, options.header_limit);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(room), kTuple);
      if (ec) {
        hec = ec;
        break;
      }
      buffer.commit(n);
    }
    if (hec) {
      std::optional<Response> answer;
      if (hec == beast_http::error::header_limit)
        answer = error_answer(Status::request_header_fields_too_large, "Request Header Fields Too Large");
      else if (hec.category() == beast_http::make_error_code(beast_http::error::bad_method).category() &&
               hec != beast_http::error::end_of_stream && hec != beast_http::error::partial_message)
        answer = bad_request_answer();
      if (answer) co_await refuse(stream, *answer, options);
      break;
    }

    auto& message = parser.get();
    // HTTP/1.1 requests name exactly one Host.
    auto hosts = message.count(Field::host);
    const bool host_unclear = hosts > 1 || (hosts == 0 && message.version() >= 11);
    // A body whose last coding is not chunked has no end a server can find (RFC 9112 6.3): the
    // parser takes it for no body, and its bytes would be served as the next request. HTTP/1.0
    // has no Transfer-Encoding, so a proxy may frame such a request by its length instead (6.1).
    const bool body_unframed = message.count(Field::transfer_encoding) != 0 &&
                               (!parser.chunked() || message.version() < 11);
    if (host_unclear || body_unframed) {
      auto answer = bad_request_answer();
      co_await refuse(stream, answer, options);
      break;
    }
    bool expect_continue = false;
    if (auto it = message.find(Field::expect); it != message.end())
      expect_continue = beast::iequals(it->value(), "100-continue");
    const bool keep_alive = message.keep_alive();
    const unsigned version = message.version();
    const bool head = message.method() == Method::head;
    auto body = std::make_shared<ConnectionBody<Stream>>(stream, buffer, parser, options, expect_continue);
    Request request(std::move(message.base()), body, remote);
    const ConnectionPresence<Stream> presence{&stream, body.get()};
    request.extensions().insert(ClientPresence{&ConnectionPresence<Stream>::gone, &presence});

    Response res = co_await answer_of(handler, request);

    // A small body the handler left unread is read and dropped, so the connection stays usable.
    if (body->unread()) {
      constexpr std::size_t kDrainLimit = 64 * 1024;
      auto declared = request.content_length();
      if (!declared || *declared <= kDrainLimit) co_await body->drain(kDrainLimit);
    }
    // Whatever the handler made of it, a body that breaks the framing is the client's error.
    if (body->malformed()) res = bad_request_answer();
    const bool reusable =
        keep_alive && !control.stopping && body->finished() && std::chrono::steady_clock::now() < retire_at;
    res.version(version);
    res.keep_alive(reusable);
    frame_payload(res);
    beast::error_code wec;
    {
      beast_http::response_serializer<beast_http::string_body> serializer(res);
      wec = co_await write_answer(stream, serializer, options, head);
    }
    if (wec) break;
    if (!reusable) {
      if (!body->finished() && !body->lost())
        co_await linger_close(stream);
      else if (!body->lost())
        stream.socket().shutdown(asio::socket_base::shutdown_send, wec);
      break;
    }
  }
  stream.close();
}

}  // namespace zv::http::detail
