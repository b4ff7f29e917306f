#include "lib/s3/sigv4.hpp"

#include "lib/text/text.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>

namespace zv::s3 {
namespace {

bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}


// Leading and trailing blanks removed, inner runs of blanks collapsed to one space.
std::string canonical_value(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

std::string_view as_text(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

}  // namespace

Digest sha256(std::string_view data) {
  Digest out{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr) != 1 || n != out.size())
    throw std::runtime_error("SHA-256 is not available");
  return out;
}

Digest hmac_sha256(std::string_view key, std::string_view data) {
  Digest out{};
  std::size_t n = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                 reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), out.size(), &n) ||
      n != out.size())
    throw std::runtime_error("HMAC-SHA256 is not available");
  return out;
}

std::string hex(const Digest& digest) { return text::hex(digest); }

std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }

std::string encode_component(std::string_view component) { return text::percent_encode(component, unreserved); }
std::string encode_path(std::string_view path) {
  return text::percent_encode(path, [](unsigned char c) { return unreserved(c) || c == '/'; });
}

std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& parameters) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(parameters.size());
  for (const auto& [name, value] : parameters) encoded.emplace_back(encode_component(name), encode_component(value));
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += name;
    out.push_back('=');
    out += value;
  }
  return out;
}

std::string amz_date(std::chrono::system_clock::time_point time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

Digest signing_key(std::string_view secret_access_key, std::string_view date_stamp, std::string_view region,
                   std::string_view service) {
  std::string key = "AWS4";
  key += secret_access_key;
  Digest k_date = hmac_sha256(key, date_stamp);
  Digest k_region = hmac_sha256(as_text(k_date), region);
  Digest k_service = hmac_sha256(as_text(k_region), service);
  return hmac_sha256(as_text(k_service), "aws4_request");
}

Signature sign(const SigningRequest& request, const SigningParams& params) {
  Signature s;
  s.amz_date = amz_date(params.time);
  const std::string_view date_stamp = std::string_view(s.amz_date).substr(0, 8);
  s.scope = fmt::format("{}/{}/{}/aws4_request", date_stamp, params.region, params.service);

  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(request.headers.size() + 1);
  for (const auto& h : request.headers) headers.emplace_back(text::ascii_lower(h.name), canonical_value(h.value));
  headers.emplace_back("x-amz-date", s.amz_date);
  // Sorted by name only: repeated headers keep their order and are joined with ",".
  std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string canonical_headers;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i > 0 && headers[i].first == headers[i - 1].first) {
      canonical_headers.pop_back();  // the "\n" of the previous value
      canonical_headers += "," + headers[i].second + "\n";
      continue;
    }
    if (!s.signed_headers.empty()) s.signed_headers.push_back(';');
    s.signed_headers += headers[i].first;
    canonical_headers += headers[i].first + ":" + headers[i].second + "\n";
  }

  s.canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, request.canonical_uri,
                                    request.canonical_query, canonical_headers, s.signed_headers,
                                    request.payload_hash);
  s.string_to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", s.amz_date, s.scope, sha256_hex(s.canonical_request));
  Digest key = signing_key(params.secret_access_key, date_stamp, params.region, params.service);
  s.signature = hex(hmac_sha256(as_text(key), s.string_to_sign));
  s.authorization = fmt::format("AWS4-HMAC-SHA256 Credential={}/{},SignedHeaders={},Signature={}",
                                params.access_key_id, s.scope, s.signed_headers, s.signature);
  return s;
}

}  // namespace zv::s3
