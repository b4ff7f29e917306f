#pragma once
// Where an object lives: the endpoint, the choice between path style (E/bucket/key) and
// virtual-hosted style (bucket.host/key), and the Host header that is signed and sent.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zv::s3 {

struct Endpoint {
  std::string scheme;          // "http" or "https"
  std::string host;            // as in the URL: a name, an IPv4 literal or "[v6]"
  std::optional<std::uint16_t> port;  // only when it is not the scheme's default
  bool ip_literal = false;
  std::string base_path;       // "" or "/prefix", without a trailing "/"
};

// An error text when the URL is not an absolute http(s) URL with a host and without user
// info, query or fragment. The text does not repeat the URL (it may hold user info).
std::expected<Endpoint, std::string> parse_endpoint(std::string_view url);

// A bucket that can stand as one DNS label in a host name: 3 to 63 of a-z 0-9 "-", starting
// and ending with a letter or digit. Dotted names are left to path style (over TLS they do not
// match the wildcard certificate).
bool is_dns_label_bucket(std::string_view bucket);

struct AddressingOptions {
  bool force_path_style = false;
};

struct ObjectAddress {
  std::string url;            // what is requested
  std::string host;           // the Host header value, port included when not the default
  std::string canonical_uri;  // the encoded path as sent
  bool path_style = false;
};

// Path style when forced, when the endpoint host is an IP literal or when the bucket is not a
// DNS label; virtual-hosted style otherwise. The key is encoded per "/"-separated segment.
ObjectAddress object_address(const Endpoint& endpoint, std::string_view bucket, std::string_view key,
                             AddressingOptions options);

}  // namespace zv::s3
