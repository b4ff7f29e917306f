#pragma once
// Reading what a request carries: path escapes, URL-encoded forms and queries, cookies and
// multipart bodies, with the rejections that handlers pass on as answers.

#include "lib/http/message.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::http {

// Path escapes: "%" must be followed by two hex digits and the result must be UTF-8;
// nullopt otherwise. "+" stays "+".
std::optional<std::string> percent_decode(std::string_view text);

// application/x-www-form-urlencoded, as browsers write it: pairs split at "&", "+" is a
// space, escapes decoded; a broken escape is kept as written and bytes that are not UTF-8
// become U+FFFD. Empty pieces are skipped; a piece without "=" has an empty value.
using FormPairs = std::vector<std::pair<std::string, std::string>>;
FormPairs parse_urlencoded(std::string_view text);

// The query string's pairs in request order.
FormPairs query_pairs(const Request& request);
// As a map reads the query: the last value given for `key`.
std::optional<std::string_view> query_value(const FormPairs& pairs, std::string_view key);

// The form reader's rejection. Statuses: wrong content type 415, query form 400, body form
// 422, unreadable body the body error's own (413 or 400).
struct FormRejection {
  enum class Kind { invalid_content_type, failed_to_deserialize_query, failed_to_deserialize_body, body_unreadable };
  Kind kind;
  std::string detail;  // the reader's error; for an unreadable body the server's text
  Status status = Status::bad_request;
  // "Form requests must have `Content-Type: application/x-www-form-urlencoded`",
  // "Failed to deserialize form: {detail}", "Failed to deserialize form body: {detail}", or detail.
  std::string text() const;
  // The answer: status and text/plain body.
  Response response() const;
};

// A read form and where it came from, with the field lookups that decoding a record needs.
class Form {
 public:
  Form() = default;
  Form(FormPairs pairs, bool from_body) : pairs_(std::move(pairs)), from_body_(from_body) {}
  const FormPairs& pairs() const { return pairs_; }
  // The only value of `name`: "missing field `name`" or "duplicate field `name`" otherwise.
  std::expected<std::string_view, FormRejection> required(std::string_view name) const;
  // The value of `name` if given once, nothing if absent; given twice is a rejection.
  std::expected<std::optional<std::string_view>, FormRejection> optional(std::string_view name) const;
  // A rejection of this form's source with the reader's error text.
  FormRejection reject(std::string detail) const;

 private:
  FormPairs pairs_;
  bool from_body_ = false;
};

// GET and HEAD read the query string; other methods need Content-Type
// application/x-www-form-urlencoded (parameters allowed) and read the body.
asio::awaitable<std::expected<Form, FormRejection>> read_form(Request& request);

// Cookie headers, each split at ";" into name=value parts (trimmed); parts without "=", with
// an empty name or with a value that is not all visible ASCII are skipped; of repeated names
// the last one wins. Values are raw.
class CookieJar {
 public:
  static CookieJar from(const Request& request);
  std::optional<std::string_view> get(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> cookies_;
};

// Multipart bodies. Every reading failure has the text "Error parsing `multipart/form-data` request".
struct MultipartError {
  std::string text;
};
inline constexpr std::string_view kMultipartErrorText = "Error parsing `multipart/form-data` request";

// A request that is not multipart/form-data with a boundary (400), or whose body is longer
// than the request's limit (413).
struct MultipartRejection {
  std::string text;  // "Invalid `boundary` for `multipart/form-data` request", or kBodyTooLargeText
  Status status = Status::bad_request;
  Response response() const;
};

class MultipartField {
 public:
  const std::optional<std::string>& name() const { return name_; }
  const std::optional<std::string>& file_name() const { return file_name_; }
  // The part's Content-Type text as sent, trimmed.
  const std::optional<std::string>& content_type() const { return content_type_; }
  // The part's content; fails when the body ends inside the part.
  std::expected<std::string_view, MultipartError> bytes() const;
  // The content as text; bytes that are not UTF-8 become U+FFFD.
  std::expected<std::string, MultipartError> text() const;

 private:
  friend class Multipart;
  std::optional<std::string> name_, file_name_, content_type_;
  std::expected<std::string_view, MultipartError> data_ = std::string_view{};
};

class Multipart {
 public:
  Multipart() = default;
  Multipart(std::string body, std::string boundary);
  // The next part, or nothing after the closing boundary.
  std::expected<std::optional<MultipartField>, MultipartError> next_field();

 private:
  std::string body_;
  std::string delimiter_;  // "\r\n--" + boundary
  std::size_t pos_ = 0;
  bool started_ = false;
  bool done_ = false;
};

// The boundary of a multipart/form-data Content-Type, if the type is that.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// Reads the body; one longer than the request's limit is refused (413), never read in part.
asio::awaitable<std::expected<Multipart, MultipartRejection>> read_multipart(Request& request);

}  // namespace zv::http
