/*
 * Answers requests from a body held in memory, with validators and compressed forms prepared so
 * that repeated requests do no extra work. The constructor fixes the bytes, the date text and one
 * entity tag per coding, while compressed forms appear on demand. kept_response must settle the
 * coding before anything else, because the tag it sends and compares belongs to that coding. Only
 * then does it choose between a 304 and the full bytes.
 */
#include "lib/http/kept_body.hpp"

#include "lib/text/text.hpp"

#include <fmt/format.h>

#include <ctime>
#include <cstdio>
#include <functional>

namespace zv::http {
namespace {

using text::trim_blanks;

// Day and month names come from fixed tables, so the process locale cannot change them. The epoch
// itself gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string http_date(std::chrono::system_clock::time_point at) {
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday].data(), tm.tm_mday,
                kMonths[tm.tm_mon].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

// The three forms a recipient must accept: IMF-fixdate, RFC 850 and asctime.
std::optional<std::time_t> parse_http_date(std::string_view value) {
  if (value.size() > 64) return std::nullopt;
  // strptime needs a terminated string, which a view does not promise, hence the copy; the length
  // check above keeps it small.
  const std::string text(value);
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    // Each attempt starts from a cleared tm, because a format that fails halfway may already have
    // filled some fields.
    std::tm tm{};
    const char* rest = strptime(text.c_str(), format, &tm);
    // Text left over after the format counts as a failure. timegm reads the fields as UTC, where
    // mktime would apply the local zone.
    if (rest && *rest == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

// The opaque part of an entity tag (quotes included), without a weakness prefix; empty when
// it is malformed.
std::string_view opaque_tag(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') return {};
  return tag;
}

// If-None-Match compares weakly: "W/" is ignored on both sides.
bool none_match_fails(std::string_view header, std::string_view etag) {
  const auto mine = opaque_tag(etag);
  while (!header.empty()) {
    const auto comma = header.find(',');
    const auto item = trim_blanks(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    if (item == "*") return true;
    // With the tag "1f-gzip", the header "aa", W/"1f-gzip" fails on its first item and matches on
    // its second. The empty check stops a malformed item from equalling a malformed tag of our
    // own.
    if (const auto tag = opaque_tag(item); !tag.empty() && tag == mine) return true;
  }
  return false;
}

// Whether the client already holds this version: If-None-Match when sent, else
// If-Modified-Since against the modification time (to the second, as it is sent).
bool not_modified(const Request& request, const KeptBody& body, const std::string& etag) {
  if (request.method() != Method::get && request.method() != Method::head) return false;
  // If-None-Match decides alone when present: even if no tag matches, the date is not consulted.
  if (auto none_match = request.header(Field::if_none_match)) return none_match_fails(*none_match, etag);
  const auto since = request.header(Field::if_modified_since);
  const auto modified = body.last_modified_time();
  if (!since || !modified) return false;
  const auto when = parse_http_date(trim_blanks(*since));
  return when && std::chrono::system_clock::to_time_t(*modified) <= *when;
}

// Index into etags_: 0 is the uncompressed body, and a coding takes its number plus one. The array
// has five entries, so Encoding's values must stay within 0 to 3.
std::size_t slot(std::optional<Encoding> encoding) {
  return encoding ? static_cast<std::size_t>(*encoding) + 1 : 0;
}

}  // namespace

// compressible_ is computed from content_type_ and bytes_, which works because the class declares
// both before it; members are initialised in declaration order.
KeptBody::KeptBody(std::string bytes, KeptBodyOptions options)
    : bytes_(std::move(bytes)),
      content_type_(std::move(options.content_type)),
      last_modified_(options.last_modified),
      compressible_(!options.never_compress && http::compressible(content_type_, bytes_.size())) {
  if (last_modified_) last_modified_text_ = http_date(*last_modified_);
  const auto hash = std::hash<std::string_view>{}(bytes_);
  std::string tag;
  // Writes the hash from the highest four bits down, keeping leading zeros: 0x1f becomes fourteen
  // zeros and then "1f".
  for (int shift = 60; shift >= 0; shift -= 4) tag += "0123456789abcdef"[(hash >> shift) & 15];
  etags_[0] = '"' + tag + '"';
  for (auto e : {Encoding::gzip, Encoding::deflate, Encoding::br, Encoding::zstd})
    etags_[slot(e)] = fmt::format("\"{}-{}\"", tag, encoding_name(e));
}

const std::string* KeptBody::encoded(Encoding encoding) const {
  if (!compressible_) return nullptr;
  auto& form = forms_[static_cast<std::size_t>(encoding)];
  // Simultaneous first callers wait here while one of them compresses. An empty result is kept as
  // well, so a coder that failed is not run again for this form.
  std::call_once(form.once, [&] { form.bytes = compress(encoding, bytes_); });
  return form.bytes ? &*form.bytes : nullptr;
}

const std::string& KeptBody::etag(std::optional<Encoding> encoding) const { return etags_[slot(encoding)]; }

Response kept_response(const Request& request, const KeptBody& body, KeptResponseOptions options) {
  auto* coding = request.extensions().get<ResponseCoding>();
  std::optional<Encoding> encoding;
  const std::string* bytes = &body.bytes();
  if (coding) {
    coding->final = true;
    // If the form cannot be made, encoding stays empty, and the plain bytes go out with the plain
    // tag.
    if (coding->encoding && body.compressible())
      if (const auto* form = body.encoded(*coding->encoding)) {
        encoding = coding->encoding;
        bytes = form;
      }
  }
  Response response{options.status, 11};
  const auto& etag = body.etag(encoding);
  if (options.validators) {
    response.set(Field::etag, etag);
    if (!body.last_modified().empty()) response.set(Field::last_modified, body.last_modified());
  }
  if (options.validators && options.status == Status::ok && not_modified(request, body, etag)) {
    response.result(Status::not_modified);
  } else {
    if (!body.content_type().empty()) response.set(Field::content_type, body.content_type());
    response.body() = *bytes;
  }
  if (coding && body.compressible()) set_coding_headers(response, encoding);
  // A 304 has no body for Content-Encoding to describe. The erase has to follow
  // set_coding_headers, which may have just set it.
  if (response.result() == Status::not_modified) response.erase(Field::content_encoding);
  return response;
}

}  // namespace zv::http
