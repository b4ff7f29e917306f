/*
 * Turns the raw parts of a request (query, body, Cookie and Content-Type headers) into strings and
 * small lookup objects, with failures returned as values. read_form picks the query or the body as
 * source, and the Form it returns serves lookups and makes rejections that fit that source.
 * read_multipart checks the boundary, reads the whole body and hands it to a Multipart, which
 * next_field then walks forward part by part. Lookups return views into the pairs, Form or jar
 * they search, and a part's bytes view the Multipart's body, so those owners must outlive the
 * results.
 */
#include "lib/http/extract.hpp"

#include "lib/text/text.hpp"
#include "lib/utf8/utf8.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>

namespace zv::http {
namespace {

using text::hex_value;
using text::trim_blanks;

// Repairs UTF-8 only after all escapes are decoded, because one character may be spread over
// several of them, as in "%C3%BC". A "%" without two hex digits is copied alone and the scan goes
// on at the next character, so "%%41" gives "%A".
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return utf8::repaired(out);
}

bool iequals(std::string_view a, std::string_view b) {
  return boost::beast::iequals(boost::beast::string_view(a.data(), a.size()), boost::beast::string_view(b.data(), b.size()));
}

// The media type before any parameters, trimmed.
std::string_view media_type(std::string_view content_type) { return trim_blanks(content_type.substr(0, content_type.find(';'))); }

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // The second digit sits at i + 2, so "%4" (size 2, i = 0) stops here before anything past the
    // end is read.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked on the decoded bytes: "%FF" is a well-formed escape, but its byte 255 cannot occur in
  // UTF-8.
  if (!utf8::valid(out)) return std::nullopt;
  return out;
}

// Splits before it decodes, so "%26" and "%3D" put a literal "&" or "=" inside a name or value
// instead of ending it. Only the first "=" of a piece splits: "g=a=b" gives "g" and "a=b".
FormPairs parse_urlencoded(std::string_view text) {
  FormPairs out;
  while (!text.empty()) {
    auto amp = text.find('&');
    auto piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos)
      out.emplace_back(form_decode(piece), std::string{});
    else
      out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
  }
  return out;
}

FormPairs query_pairs(const Request& request) { return parse_urlencoded(request.query()); }

// Searches from the back, so the first hit is the last value given; Form::optional rejects a
// repeated name instead. The result views a string inside pairs.
std::optional<std::string_view> query_value(const FormPairs& pairs, std::string_view key) {
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it)
    if (it->first == key) return std::string_view(it->second);
  return std::nullopt;
}

std::string FormRejection::text() const {
  switch (kind) {
    case Kind::invalid_content_type:
      return "Form requests must have `Content-Type: application/x-www-form-urlencoded`";
    case Kind::failed_to_deserialize_query:
      return "Failed to deserialize form: " + detail;
    case Kind::failed_to_deserialize_body:
      return "Failed to deserialize form body: " + detail;
    // read_form has already stored the complete text in detail, so it goes out without a prefix.
    case Kind::body_unreadable:
      break;
  }
  return detail;
}

Response FormRejection::response() const { return text_response(status, text()); }

std::expected<std::optional<std::string_view>, FormRejection> Form::optional(std::string_view name) const {
  std::optional<std::string_view> found;
  // The scan goes on after a match, since only a full pass shows that the name occurs once. Two
  // equal values still count as a duplicate.
  for (const auto& [k, v] : pairs_) {
    if (k != name) continue;
    if (found) return std::unexpected(reject("duplicate field `" + std::string(name) + "`"));
    found = v;
  }
  return found;
}

std::expected<std::string_view, FormRejection> Form::required(std::string_view name) const {
  // An error in v is a duplicate and passes on unchanged, while an empty optional inside it means
  // the field is absent. A field sent as "name=" is present and yields an empty value.
  auto v = optional(name);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(reject("missing field `" + std::string(name) + "`"));
  return **v;
}

// The source of the form decides both the text prefix and the status, so a caller that decodes a
// value further can report its own failure in the same shape as a missing field.
FormRejection Form::reject(std::string detail) const {
  if (from_body_)
    return FormRejection{FormRejection::Kind::failed_to_deserialize_body, std::move(detail), Status::unprocessable_entity};
  return FormRejection{FormRejection::Kind::failed_to_deserialize_query, std::move(detail), Status::bad_request};
}

asio::awaitable<std::expected<Form, FormRejection>> read_form(Request& request) {
  if (request.method() == Method::get || request.method() == Method::head)
    co_return Form(query_pairs(request), false);
  // The type is checked before the body is awaited, so a request with the wrong type is refused
  // without reading its body here.
  auto type = request.header(Field::content_type);
  if (!type || !iequals(media_type(*type), "application/x-www-form-urlencoded"))
    co_return std::unexpected(FormRejection{FormRejection::Kind::invalid_content_type, {}, Status::unsupported_media_type});
  auto body = co_await request.read_body();
  if (!body)
    co_return std::unexpected(FormRejection{FormRejection::Kind::body_unreadable, body.error().text, body.error().status()});
  co_return Form(parse_urlencoded(*body), true);
}

CookieJar CookieJar::from(const Request& request) {
  CookieJar jar;
  // A request may carry several Cookie fields. They are walked in order, which is what lets a
  // later header override an earlier one.
  auto [first, last] = request.head().equal_range(Field::cookie);
  for (auto field = first; field != last; ++field) {
    std::string_view value(field->value().data(), field->value().size());
    while (!value.empty()) {
      auto semi = value.find(';');
      auto part = value.substr(0, semi);
      value = semi == std::string_view::npos ? std::string_view{} : value.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      auto name = trim_blanks(part.substr(0, eq));
      if (name.empty()) continue;
      // Only the first "=" splits the part, so a value may itself contain "=". Surrounding quotes
      // stay part of the value.
      auto v = trim_blanks(part.substr(eq + 1));
      // A value of other bytes than visible ASCII is malformed: it must not reach a lookup
      // (a database text parameter refuses bytes that are not UTF-8).
      if (!std::all_of(v.begin(), v.end(), [](char c) { return c > 0x20 && c < 0x7f; })) continue;
      // Replacing in place keeps each name once in the jar, so get may stop at its first match.
      // For "a=1; a=2" the entry of a changes from 1 to 2.
      auto existing = std::find_if(jar.cookies_.begin(), jar.cookies_.end(), [&](auto& c) { return c.first == name; });
      if (existing != jar.cookies_.end())
        existing->second = std::string(v);
      else
        jar.cookies_.emplace_back(std::string(name), std::string(v));
    }
  }
  return jar;
}

std::optional<std::string_view> CookieJar::get(std::string_view name) const {
  for (const auto& [k, v] : cookies_)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

Response MultipartRejection::response() const { return text_response(status, text); }

// The view points into body_ of the Multipart that made this field; use it while that object
// exists and has not been moved or assigned to.
std::expected<std::string_view, MultipartError> MultipartField::bytes() const { return data_; }

// Returns a string of its own, which stays usable after the Multipart is gone.
std::expected<std::string, MultipartError> MultipartField::text() const {
  if (!data_) return std::unexpected(data_.error());
  return utf8::repaired(*data_);
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  auto semi = content_type.find(';');
  // The check for ";" also protects the next step: npos + 1 wraps to 0, and the media type itself
  // would be read as parameters.
  if (!iequals(media_type(content_type), "multipart/form-data") || semi == std::string_view::npos) return std::nullopt;
  auto params = content_type.substr(semi + 1);
  while (!params.empty()) {
    auto next = params.find(';');
    auto param = trim_blanks(params.substr(0, next));
    params = next == std::string_view::npos ? std::string_view{} : params.substr(next + 1);
    auto eq = param.find('=');
    // Parameter names compare without regard to case, but the value keeps its case because
    // next_field matches delimiters byte for byte.
    if (eq == std::string_view::npos || !iequals(trim_blanks(param.substr(0, eq)), "boundary")) continue;
    auto value = trim_blanks(param.substr(eq + 1));
    // The size test keeps a lone quote character from counting as both ends. A quoted XyZ has 5
    // characters and loses the outer 2.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // RFC 2046: 1 to 70 characters.
    if (value.empty() || value.size() > 70) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

// The line break before a boundary belongs to the delimiter, not to the content, so next_field can
// cut a part exactly where the delimiter matches. Boundary "XyZ" gives the 7 bytes CR LF "--XyZ".
Multipart::Multipart(std::string body, std::string boundary)
    : body_(std::move(body)), delimiter_("\r\n--" + boundary) {}

namespace {

// The value of `key` among the parameters of a Content-Disposition header:
// `form-data; name="x"; filename=y`. Quoted values may hold ";" and escaped quotes.
std::optional<std::string> disposition_param(std::string_view header, std::string_view key) {
  // i stands on a ";" at the start of each round. For the header above and key "filename", the
  // first round reads name and x and moves on to the second ";", and the next round returns y.
  std::size_t i = header.find(';');
  while (i != std::string_view::npos && i < header.size()) {
    ++i;
    auto eq = header.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    auto name = trim_blanks(header.substr(i, eq - i));
    i = eq + 1;
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
    std::string value;
    if (i < header.size() && header[i] == '"') {
      // A backslash is dropped and the byte after it taken as it is, so an escaped quote does not
      // end the value.
      for (++i; i < header.size() && header[i] != '"'; ++i) {
        if (header[i] == '\\' && i + 1 < header.size()) ++i;
        value += header[i];
      }
      // A quoted value that is never closed makes the parameter absent; next_field does not fail
      // the part for it.
      if (i >= header.size()) return std::nullopt;
      i = header.find(';', i);
    } else {
      auto semi = header.find(';', i);
      value = std::string(trim_blanks(header.substr(i, semi == std::string_view::npos ? std::string_view::npos : semi - i)));
      i = semi;
    }
    if (iequals(name, key)) return value;
  }
  return std::nullopt;
}

}  // namespace

// Leaves pos_ at the first byte of the returned part's content. The next call searches for the
// delimiter from there, so a caller may skip a part without reading it.
std::expected<std::optional<MultipartField>, MultipartError> Multipart::next_field() {
  const MultipartError error{std::string(kMultipartErrorText)};
  if (done_) return std::nullopt;
  std::string_view body(body_);
  // The first boundary may open the body with no line break before it, so it is also compared
  // without the leading CR LF.
  std::string_view dash_boundary = std::string_view(delimiter_).substr(2);
  if (!started_) {
    // The preamble ends with the first "--boundary" at the start of a line.
    std::size_t at = body.starts_with(dash_boundary) ? 0 : body.find(delimiter_);
    if (at == std::string_view::npos) return std::unexpected(error);
    pos_ = at == 0 ? dash_boundary.size() : at + delimiter_.size();
    started_ = true;
  } else {
    // Skip the current part's content to its closing delimiter.
    auto at = body.find(delimiter_, pos_);
    if (at == std::string_view::npos) return std::unexpected(error);
    pos_ = at + delimiter_.size();
  }
  // After a delimiter: "--" closes the body, otherwise optional white space and CRLF.
  if (body.substr(pos_).starts_with("--")) {
    // Later calls return nothing at once, and whatever follows the closing boundary is not looked
    // at.
    done_ = true;
    return std::nullopt;
  }
  while (pos_ < body.size() && (body[pos_] == ' ' || body[pos_] == '\t')) ++pos_;
  if (!body.substr(pos_).starts_with("\r\n")) return std::unexpected(error);
  pos_ += 2;

  auto headers_end = body.find("\r\n\r\n", pos_);
  std::string_view headers;
  // A line break right here means the part has no header lines. The blank line found by the search
  // above would then lie in later content, so it is ignored; such a part fails below for lack of a
  // Content-Disposition.
  if (body.substr(pos_).starts_with("\r\n")) {
    headers_end = pos_;
    pos_ += 2;
  } else {
    if (headers_end == std::string_view::npos) return std::unexpected(error);
    headers = body.substr(pos_, headers_end - pos_);
    pos_ = headers_end + 4;
  }

  MultipartField field;
  bool has_disposition = false;
  while (!headers.empty()) {
    auto eol = headers.find("\r\n");
    auto line = headers.substr(0, eol);
    headers = eol == std::string_view::npos ? std::string_view{} : headers.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected(error);
    auto name = trim_blanks(line.substr(0, colon));
    auto value = trim_blanks(line.substr(colon + 1));
    if (iequals(name, "content-disposition")) {
      if (!iequals(trim_blanks(value.substr(0, value.find(';'))), "form-data")) return std::unexpected(error);
      has_disposition = true;
      field.name_ = disposition_param(value, "name");
      field.file_name_ = disposition_param(value, "filename");
    } else if (iequals(name, "content-type")) {
      field.content_type_ = std::string(value);
    }
  }
  if (!has_disposition) return std::unexpected(error);

  // pos_ stays at the start of the content. If the body ends inside the part, the field is still
  // returned with its headers, but bytes() and text() fail, and so does the next call of
  // next_field.
  auto end = body.find(delimiter_, pos_);
  if (end == std::string_view::npos)
    field.data_ = std::unexpected(error);
  else
    field.data_ = body.substr(pos_, end - pos_);
  return field;
}

asio::awaitable<std::expected<Multipart, MultipartRejection>> read_multipart(Request& request) {
  auto type = request.header(Field::content_type);
  auto boundary = type ? multipart_boundary(*type) : std::nullopt;
  if (!boundary) co_return std::unexpected(MultipartRejection{"Invalid `boundary` for `multipart/form-data` request"});
  auto bytes = co_await request.read_body_bytes();
  // A body that cannot be read becomes an empty one, so the caller meets the failure at the first
  // next_field call, which finds no boundary.
  if (!bytes) co_return Multipart({}, std::move(*boundary));
  // A body without a declared length is refused once it grows past the limit: the parts read
  // so far must not pass for the whole form.
  if (bytes->truncated)
    co_return std::unexpected(MultipartRejection{std::string(kBodyTooLargeText), Status::payload_too_large});
  co_return Multipart(std::string(bytes->data), std::move(*boundary));
}

}  // namespace zv::http
