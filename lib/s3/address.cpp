#include "lib/s3/address.hpp"

#include "lib/s3/sigv4.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace zv::s3 {

std::expected<Endpoint, std::string> parse_endpoint(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::unexpected("the endpoint is not an absolute URL");
  Endpoint e;
  e.scheme = parsed->scheme();
  std::transform(e.scheme.begin(), e.scheme.end(), e.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (e.scheme != "http" && e.scheme != "https") return std::unexpected("the endpoint must be an http or https URL");
  if (parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment())
    return std::unexpected("the endpoint must not carry user info, a query or a fragment");
  auto type = parsed->host_type();
  e.host = parsed->encoded_host();
  if (e.host.empty() || (type != boost::urls::host_type::name && type != boost::urls::host_type::ipv4 &&
                         type != boost::urls::host_type::ipv6) ||
      e.host.find('%') != std::string::npos)
    return std::unexpected("the endpoint has no usable host");
  std::transform(e.host.begin(), e.host.end(), e.host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  e.ip_literal = type != boost::urls::host_type::name;
  if (parsed->has_port()) {
    std::string_view text = parsed->port();
    unsigned port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535)
      return std::unexpected("the endpoint port is not a number from 1 to 65535");
    if (port != (e.scheme == "https" ? 443u : 80u)) e.port = static_cast<std::uint16_t>(port);
  }
  std::string_view path = parsed->encoded_path();
  while (path.ends_with('/')) path.remove_suffix(1);
  e.base_path = path;
  return e;
}

bool is_dns_label_bucket(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  return alnum(bucket.front()) && alnum(bucket.back()) &&
         std::all_of(bucket.begin(), bucket.end(), [&](char c) { return alnum(c) || c == '-'; });
}

ObjectAddress object_address(const Endpoint& endpoint, std::string_view bucket, std::string_view key,
                             AddressingOptions options) {
  ObjectAddress a;
  a.path_style = options.force_path_style || endpoint.ip_literal || !is_dns_label_bucket(bucket);
  std::string authority = endpoint.host;
  if (endpoint.port) authority += ":" + std::to_string(*endpoint.port);
  a.canonical_uri = endpoint.base_path;
  if (a.path_style) {
    a.host = authority;
    a.canonical_uri += "/" + encode_component(bucket);
  } else {
    a.host = std::string(bucket) + "." + authority;
  }
  a.canonical_uri += "/" + encode_path(key);
  a.url = endpoint.scheme + "://" + a.host + a.canonical_uri;
  return a;
}

}  // namespace zv::s3
