#include "lib/s3/address.hpp"

#include <gtest/gtest.h>

namespace zv::s3 {
namespace {

TEST(S3Address, StyleHostAndPath) {
  struct Case {
    std::string name, endpoint, bucket, key;
    bool force_path_style;
    std::string url, host, canonical_uri;
    bool path_style;
  };
  const std::vector<Case> cases = {
      {"forced path style", "https://s3.example.com", "offer-images", "u_1.webp", true,
       "https://s3.example.com/offer-images/u_1.webp", "s3.example.com", "/offer-images/u_1.webp", true},
      {"virtual host", "https://s3.example.com", "offer-images", "u_1.webp", false,
       "https://offer-images.s3.example.com/u_1.webp", "offer-images.s3.example.com", "/u_1.webp", false},
      {"virtual host keeps a non-default port", "http://minio.local:9000/", "photos", "a/b c.png", false,
       "http://photos.minio.local:9000/a/b%20c.png", "photos.minio.local:9000", "/a/b%20c.png", false},
      {"default port is not repeated", "https://S3.Example.com:443", "photos", "k", false,
       "https://photos.s3.example.com/k", "photos.s3.example.com", "/k", false},
      {"IPv4 literal", "http://127.0.0.1:4569", "offer-images", "u_1.webp", false,
       "http://127.0.0.1:4569/offer-images/u_1.webp", "127.0.0.1:4569", "/offer-images/u_1.webp", true},
      {"IPv6 literal", "http://[::1]:4569", "offer-images", "k", false, "http://[::1]:4569/offer-images/k",
       "[::1]:4569", "/offer-images/k", true},
      {"dotted bucket", "https://s3.example.com", "my.bucket", "k", false, "https://s3.example.com/my.bucket/k",
       "s3.example.com", "/my.bucket/k", true},
      {"upper-case bucket", "https://s3.example.com", "Photos", "k", false, "https://s3.example.com/Photos/k",
       "s3.example.com", "/Photos/k", true},
      {"underscore bucket", "https://s3.example.com", "my_bucket", "k", false, "https://s3.example.com/my_bucket/k",
       "s3.example.com", "/my_bucket/k", true},
      {"base path kept", "http://gateway.local:8080/storage/", "photos", "k$1", true,
       "http://gateway.local:8080/storage/photos/k%241", "gateway.local:8080", "/storage/photos/k%241", true},
      {"key segments encoded, slashes kept", "http://127.0.0.1:1", "b-1", "dir/caf\xc3\xa9 +/x", false,
       "http://127.0.0.1:1/b-1/dir/caf%C3%A9%20%2B/x", "127.0.0.1:1", "/b-1/dir/caf%C3%A9%20%2B/x", true},
  };
  for (const auto& c : cases) {
    auto endpoint = parse_endpoint(c.endpoint);
    ASSERT_TRUE(endpoint) << c.name << ": " << endpoint.error();
    auto a = object_address(*endpoint, c.bucket, c.key, {.force_path_style = c.force_path_style});
    EXPECT_EQ(a.url, c.url) << c.name;
    EXPECT_EQ(a.host, c.host) << c.name;
    EXPECT_EQ(a.canonical_uri, c.canonical_uri) << c.name;
    EXPECT_EQ(a.path_style, c.path_style) << c.name;
  }
}

TEST(S3Address, UnusableEndpointsAreRefusedWithoutQuotingThem) {
  for (std::string url : {"", "s3.example.com", "ftp://s3.example.com", "http://user:SECRET@s3.example.com",
                          "http://s3.example.com/?x=SECRET", "http://s3.example.com/#SECRET", "http://:9000",
                          "http://s3.example.com:/", "http://s3.example.com:99999"}) {
    auto endpoint = parse_endpoint(url);
    ASSERT_FALSE(endpoint) << url;
    EXPECT_EQ(endpoint.error().find("SECRET"), std::string::npos) << endpoint.error();
    EXPECT_EQ(endpoint.error().find("s3.example.com"), std::string::npos) << endpoint.error();
  }
}

TEST(S3Address, DnsLabelBuckets) {
  const std::string longest(63, 'a'), too_long(64, 'a');
  for (std::string_view b : std::vector<std::string_view>{"abc", "offer-images", "a1-2b", longest})
    EXPECT_TRUE(is_dns_label_bucket(b)) << b;
  for (std::string_view b :
       std::vector<std::string_view>{"ab", "-abc", "abc-", "a.b.c", "ABC", "a_bc", "a bc", too_long})
    EXPECT_FALSE(is_dns_label_bucket(b)) << b;
}

}  // namespace
}  // namespace zv::s3
