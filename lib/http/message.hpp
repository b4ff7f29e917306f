#pragma once
// Requests and responses as the router, the layers and the handlers see them.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace zv::http {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using Method = beast_http::verb;
using Status = beast_http::status;
using Field = beast_http::field;
using Fields = beast_http::fields;
using Response = beast_http::response<beast_http::string_body>;
using RequestHead = beast_http::request_header<>;

// Bodies are buffered up to this many bytes unless a route sets its own limit.
inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;
inline constexpr std::string_view kBodyTooLargeText = "Request body is larger than the limit";

// Typed per-request values that layers attach for the layers and handlers behind them;
// one value per type, a second insert replaces the first.
class Extensions {
 public:
  template <class T>
  void insert(T value) {
    auto holder = std::make_shared<T>(std::move(value));
    for (auto& [type, ptr] : items_) {
      if (type == typeid(T)) {
        ptr = std::move(holder);
        return;
      }
    }
    items_.emplace_back(typeid(T), std::move(holder));
  }
  template <class T>
  T* get() const {
    for (const auto& [type, ptr] : items_)
      if (type == typeid(T)) return static_cast<T*>(ptr.get());
    return nullptr;
  }

 private:
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> items_;
};

// Why a body could not be buffered.
struct BodyError {
  enum class Kind { too_large, read_failed, too_slow };
  Kind kind;
  std::string text;  // the server's own text for the failure
  Status status() const {
    switch (kind) {
      case Kind::too_large: return Status::payload_too_large;
      case Kind::too_slow: return Status::request_timeout;
      case Kind::read_failed: break;
    }
    return Status::bad_request;
  }
};

// How long a body may take to arrive (the limits are the server's). A small body (a form, a
// function's arguments) must come whole within a time limit in all; an upload only may not stop
// for longer than the limit between two arrivals, so that a photo on a weak uplink gets through.
enum class BodyPace { small, upload };

// What a body read yields: at most the limit's bytes, and whether more followed.
struct BodyBytes {
  std::string_view data;
  bool truncated = false;
};
struct BufferedBody {
  std::string data;
  bool truncated = false;
};

// Where the body comes from: the connection, or a fixed text in tests.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to `limit` bytes; sets `truncated` in the result when the body is longer.
  virtual asio::awaitable<std::expected<BufferedBody, BodyError>> read(std::size_t limit, BodyPace pace) = 0;
  // True once the body has been read to its end (or there was none).
  virtual bool finished() const = 0;
};

using PathParams = std::vector<std::pair<std::string, std::string>>;

class Request {
 public:
  Request() = default;
  Request(RequestHead head, std::shared_ptr<BodySource> body,
          asio::ip::tcp::endpoint remote = {});
  // A request with a fixed body, for tests and tools.
  Request(Method method, std::string_view target, std::string body = {});

  const RequestHead& head() const { return head_; }
  RequestHead& head() { return head_; }

  Method method() const { return head_.method(); }
  std::string_view method_text() const;
  std::string_view target() const;
  // target_path() of the target.
  std::string_view path() const;
  // The text after the first "?", empty when there is none.
  std::string_view query() const;
  // The first header of that name (names compare case-insensitively).
  std::optional<std::string_view> header(Field name) const;
  std::optional<std::string_view> header(std::string_view name) const;
  void set_header(std::string_view name, std::string_view value) { head_.set(name, value); }
  // The declared Content-Length, when there is a valid one.
  std::optional<std::uint64_t> content_length() const;
  // True for a chunked body or a non-zero declared length.
  bool has_body() const;

  // Values captured by `{name}` segments of the matched route, percent-decoded.
  std::optional<std::string_view> param(std::string_view name) const;
  const PathParams& params() const { return params_; }
  void set_params(PathParams params) { params_ = std::move(params); }
  // Under a nested service: the path below the nest prefix ("" or starting with "/").
  std::string_view nested_path() const { return path().substr(nest_offset_); }
  void set_nest_offset(std::size_t offset) { nest_offset_ = offset; }

  // Bodies are read on first use and kept. The limit applies to that first read.
  std::size_t body_limit() const { return body_limit_; }
  void set_body_limit(std::size_t limit) { body_limit_ = limit; }
  BodyPace body_pace() const { return body_pace_; }
  void set_body_pace(BodyPace pace) { body_pace_ = pace; }
  // The whole body, or too_large (413) when it is longer than the limit, or read_failed (400).
  asio::awaitable<std::expected<std::string_view, BodyError>> read_body();
  // At most the limit's bytes and whether the body went on; for readers that fail
  // only at the point where the cut matters (multipart).
  asio::awaitable<std::expected<BodyBytes, BodyError>> read_body_bytes();
  // True once the body has been read to its end (or there was none).
  bool body_consumed() const;

  const asio::ip::tcp::endpoint& remote_endpoint() const { return remote_; }

  Extensions& extensions() { return extensions_; }
  const Extensions& extensions() const { return extensions_; }

 private:
  RequestHead head_;
  std::shared_ptr<BodySource> source_;
  asio::ip::tcp::endpoint remote_;
  std::size_t body_limit_ = kDefaultBodyLimit;
  BodyPace body_pace_ = BodyPace::small;
  std::optional<std::expected<BufferedBody, BodyError>> body_;
  std::size_t nest_offset_ = 0;
  PathParams params_;
  Extensions extensions_;
};

// A response with the given status and body; a non-empty content type sets Content-Type.
Response make_response(Status status, std::string body = {}, std::string_view content_type = {});
// "text/plain; charset=utf-8".
Response text_response(Status status, std::string body);
// "text/html; charset=utf-8".
Response html_response(std::string body, Status status = Status::ok);
Response empty_response(Status status);
// A redirect with a Location header and an empty body (303 See Other, 307, 308, 302).
Response redirect(Status status, std::string_view location);
inline Response see_other(std::string_view location) { return redirect(Status::see_other, location); }

}  // namespace zv::http
