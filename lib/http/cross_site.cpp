/*
 * Decides whether a browser request came from another site, and wraps that decision in a layer
 * that stops writes. is_cross_site() looks at Sec-Fetch-Site first, then has same_host() split
 * Origin and Host into host and port and compare them. Text that cannot be split counts as a
 * different host, so a malformed Origin is treated as cross-site.
 */
#include "lib/http/cross_site.hpp"

#include "lib/text/text.hpp"

#include <optional>

namespace zv::http {
namespace {

struct Authority {
  std::string host;  // lower case; an IPv6 address keeps its brackets
  std::string_view port;
};

// "host", "host:port", "[v6]" or "[v6]:port".
std::optional<Authority> split_authority(std::string_view text) {
  std::size_t host_end = 0;
  if (text.starts_with('[')) {
    // The bracket is looked for first, since the colons inside an IPv6 address would pass for the
    // start of a port.
    host_end = text.find(']');
    if (host_end == std::string_view::npos) return std::nullopt;
    ++host_end;
  } else {
    host_end = text.find(':');
    if (host_end == std::string_view::npos) host_end = text.size();
  }
  Authority out{text::ascii_lower(text.substr(0, host_end)), {}};
  if (out.host.empty()) return std::nullopt;
  auto rest = text.substr(host_end);
  if (!rest.empty()) {
    // Only a port may follow the host: "[::1]x" is rejected.
    if (rest.front() != ':') return std::nullopt;
    out.port = rest.substr(1);
  }
  return out;
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return {};
}

bool same_host(std::string_view origin, std::string_view host_header) {
  const auto separator = origin.find("://");
  if (separator == std::string_view::npos) return false;  // "null" and anything opaque
  const std::string scheme = text::ascii_lower(origin.substr(0, separator));
  const auto theirs = split_authority(origin.substr(separator + 3));
  const auto ours = split_authority(text::trim_blanks(host_header));
  if (!theirs || !ours || theirs->host != ours->host) return false;
  // A port left out is the scheme's own; the Host header has no scheme, so it takes the Origin's.
  const auto port = [&](std::string_view given) { return given.empty() ? default_port(scheme) : given; };
  return port(theirs->port) == port(ours->port);
}

bool is_safe(Method method) {
  return method == Method::get || method == Method::head || method == Method::options || method == Method::trace;
}

}  // namespace

bool is_cross_site(const Request& request) {
  // Any other value settles nothing, and Origin still decides.
  if (auto site = request.header("sec-fetch-site"); site && text::trim_blanks(*site) == "cross-site") return true;
  auto origin = request.header(Field::origin);
  if (!origin) return false;
  auto host = request.header(Field::host);
  return !host || !same_host(text::trim_blanks(*origin), *host);
}

Layer refuse_cross_site_writes() {
  return [](Request& request, Next next) -> asio::awaitable<Response> {
    // Returning here means next is never called, so the wrapped handler does not run.
    if (!is_safe(request.method()) && is_cross_site(request)) co_return empty_response(Status::forbidden);
    co_return co_await next(request);
  };
}

}  // namespace zv::http
