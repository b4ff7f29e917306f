/*
 * Gives handlers access to a request's head, target and body, and builds the common responses. The
 * body is pulled from its BodySource on the first read and the outcome, data or error, is kept in
 * the request, so the limit and the pace must be set before that read. Header, target and body
 * accessors return views into the request's own storage, which must therefore outlive them.
 */
#include "lib/http/message.hpp"

#include "lib/http/target.hpp"

#include <charconv>

namespace zv::http {
namespace {

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

// Gives its text out once: a read within the limit moves the string away. Request keeps the first
// result and does not read again.
class FixedBody final : public BodySource {
 public:
  explicit FixedBody(std::string body) : body_(std::move(body)) {}
  asio::awaitable<std::expected<BufferedBody, BodyError>> read(std::size_t limit, BodyPace) override {
    finished_ = true;
    // A body of exactly the limit is whole. With a limit of 4, "abcdef" yields "abcd" marked as
    // truncated.
    if (body_.size() > limit) co_return BufferedBody{body_.substr(0, limit), true};
    co_return BufferedBody{std::move(body_), false};
  }
  bool finished() const override { return finished_ || body_.empty(); }

 private:
  std::string body_;
  bool finished_ = false;
};

}  // namespace

Request::Request(RequestHead head, std::shared_ptr<BodySource> body, asio::ip::tcp::endpoint remote)
    : head_(std::move(head)), source_(std::move(body)), remote_(remote) {}

Request::Request(Method method, std::string_view target, std::string body) {
  head_.method(method);
  head_.target(target);
  head_.version(11);
  // Declares the length as a real client would, so that has_body() and limit_body() see it. It
  // must be taken before the body is moved below.
  if (!body.empty()) head_.set(Field::content_length, std::to_string(body.size()));
  source_ = std::make_shared<FixedBody>(std::move(body));
}

std::string_view Request::method_text() const { return sv(head_.method_string()); }

std::string_view Request::target() const { return sv(head_.target()); }

std::string_view Request::path() const { return http::target_path(target()); }

std::string_view Request::query() const {
  auto t = target();
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

std::optional<std::string_view> Request::header(Field name) const {
  auto it = head_.find(name);
  if (it == head_.end()) return std::nullopt;
  return sv(it->value());
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  auto it = head_.find(boost::beast::string_view(name.data(), name.size()));
  if (it == head_.end()) return std::nullopt;
  return sv(it->value());
}

std::optional<std::uint64_t> Request::content_length() const {
  auto v = header(Field::content_length);
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // The whole value must be digits: "12a" stops early and a number beyond 64 bits sets ec, and
  // both count as no valid length.
  if (ec != std::errc{} || end != v->data() + v->size()) return std::nullopt;
  return n;
}

bool Request::has_body() const {
  if (auto te = header(Field::transfer_encoding); te && !te->empty()) return true;
  auto n = content_length();
  return n && *n > 0;
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

asio::awaitable<std::expected<BodyBytes, BodyError>> Request::read_body_bytes() {
  // The outer optional tells whether a read was made, the inner expected how it went. A failed
  // read is therefore remembered too, and later callers get the same error.
  if (!body_) {
    if (source_)
      body_ = co_await source_->read(body_limit_, body_pace_);
    else
      body_ = BufferedBody{};
  }
  if (!*body_) co_return std::unexpected(body_->error());
  co_return BodyBytes{(*body_)->data, (*body_)->truncated};
}

asio::awaitable<std::expected<std::string_view, BodyError>> Request::read_body() {
  auto bytes = co_await read_body_bytes();
  if (!bytes) co_return std::unexpected(bytes.error());
  // A cut body is refused whole here, although the kept part stays available through
  // read_body_bytes().
  if (bytes->truncated)
    co_return std::unexpected(BodyError{BodyError::Kind::too_large, std::string(kBodyTooLargeText)});
  co_return bytes->data;
}

bool Request::body_consumed() const { return !source_ || source_->finished(); }

Response make_response(Status status, std::string body, std::string_view content_type) {
  // 11 is Beast's notation for HTTP/1.1.
  Response res{status, 11};
  if (!content_type.empty()) res.set(Field::content_type, content_type);
  res.body() = std::move(body);
  return res;
}

Response text_response(Status status, std::string body) {
  return make_response(status, std::move(body), "text/plain; charset=utf-8");
}

Response html_response(std::string body, Status status) {
  return make_response(status, std::move(body), "text/html; charset=utf-8");
}

Response empty_response(Status status) { return make_response(status); }

Response redirect(Status status, std::string_view location) {
  Response res{status, 11};
  res.set(Field::location, location);
  return res;
}

}  // namespace zv::http
