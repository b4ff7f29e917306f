#pragma once
// AWS Signature Version 4, header form, single chunk, as S3 takes it: the canonical URI is the
// path exactly as sent (encoded once, never normalised).
//
//   SigningRequest r{"PUT", encode_path("/bucket/key"), "", {{"Host", host},
//                    {"x-amz-content-sha256", sha256_hex(body)}}, sha256_hex(body)};
//   Signature s = sign(r, {.access_key_id = id, .secret_access_key = secret,
//                          .region = "us-east-1", .time = clock()});
//   send r.headers plus {"x-amz-date", s.amz_date} and {"Authorization", s.authorization}
//
// Every header handed in is signed; callers pass only what they send (host, content type,
// x-amz-*). The signer keeps no state, so one may be used from any thread.

#include "lib/http_client/http_client.hpp"

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::s3 {

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view data);
Digest hmac_sha256(std::string_view key, std::string_view data);
std::string hex(const Digest& digest);  // lower case
std::string sha256_hex(std::string_view data);

// Lower-case hex SHA-256 of the empty body.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ (upper-case hex); encode_path keeps "/".
std::string encode_component(std::string_view text);
std::string encode_path(std::string_view path);

// Names and values encoded as components, sorted by encoded name then value, "name=" kept
// for empty values; "" for no parameters.
std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& parameters);

// "YYYYMMDD'T'HHMMSS'Z'" in UTC.
std::string amz_date(std::chrono::system_clock::time_point time);

struct SigningRequest {
  std::string method;
  std::string canonical_uri;    // the encoded path as sent, starting with "/"
  std::string canonical_query;  // see canonical_query()
  http_client::Headers headers;  // all signed; x-amz-date is added by the signer
  std::string payload_hash;     // hex SHA-256 of the body, or kUnsignedPayload
};

struct SigningParams {
  std::string_view access_key_id;
  std::string_view secret_access_key;
  std::string_view region;
  std::string_view service = "s3";
  std::chrono::system_clock::time_point time;
};

struct Signature {
  std::string amz_date;           // the x-amz-date header value
  std::string scope;              // "D/region/service/aws4_request"
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;     // "host;x-amz-content-sha256;x-amz-date"
  std::string signature;          // lower-case hex
  std::string authorization;      // the Authorization header value
};

// kSigning for (secret, YYYYMMDD, region, service).
Digest signing_key(std::string_view secret_access_key, std::string_view date_stamp, std::string_view region,
                   std::string_view service);

Signature sign(const SigningRequest& request, const SigningParams& params);

}  // namespace zv::s3
