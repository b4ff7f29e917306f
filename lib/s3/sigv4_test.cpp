#include "lib/s3/sigv4.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zv::s3 {
namespace {
using namespace std::chrono;

constexpr std::string_view kAwsKeyId = "AKIAIOSFODNN7EXAMPLE";
constexpr std::string_view kAwsSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr std::string_view kBucketHost = "examplebucket.s3.amazonaws.com";
const system_clock::time_point kMay24 = sys_days{year{2013} / 5 / 24};

struct Vector {
  std::string name;
  SigningRequest request;
  std::string_view key_id, secret, service;
  system_clock::time_point time;
  std::string signed_headers, canonical_request_hash, signature;
};

SigningRequest s3_request(std::string method, std::string uri, std::string query, http_client::Headers extra,
                          std::string payload_hash, std::string host = std::string(kBucketHost)) {
  http_client::Headers headers = {{"Host", host}, {"x-amz-content-sha256", payload_hash}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return {std::move(method), std::move(uri), std::move(query), std::move(headers), std::move(payload_hash)};
}

std::vector<Vector> vectors() {
  const std::string empty(kEmptyPayloadHash), unsigned_payload(kUnsignedPayload);
  const std::string hello = sha256_hex("hello");
  const http_client::Headers webp = {{"Content-Type", "image/webp"}};
  const std::string s3rver_host = "127.0.0.1:18080";
  const std::string put_signed = "content-type;host;x-amz-content-sha256;x-amz-date";
  return {
      {"aws get object",
       s3_request("GET", encode_path("/test.txt"), "", {{"Range", "bytes=0-9"}}, empty), kAwsKeyId, kAwsSecret, "s3",
       kMay24, "host;range;x-amz-content-sha256;x-amz-date",
       "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"aws put object",
       s3_request("PUT", encode_path("/test$file.text"), "",
                  {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
                  sha256_hex("Welcome to Amazon S3.")),
       kAwsKeyId, kAwsSecret, "s3", kMay24, "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "9e0e90d9c76de8fa5b200d8c849cd5b8dc7a3be3951ddb7f6a76b4158342019d",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"aws get bucket lifecycle", s3_request("GET", "/", canonical_query({{"lifecycle", ""}}), {}, empty), kAwsKeyId,
       kAwsSecret, "s3", kMay24, "host;x-amz-content-sha256;x-amz-date",
       "9766c798316ff2757b517bc739a67f6213b4ab36dd5da2f94eaebf79c77395ca",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"aws list objects",
       s3_request("GET", "/", canonical_query({{"prefix", "J"}, {"max-keys", "2"}}), {}, empty), kAwsKeyId,
       kAwsSecret, "s3", kMay24, "host;x-amz-content-sha256;x-amz-date",
       "df57d21db20da04d7fa30298dd4488ba3a2b47ca3a489c74750e0f1e7df1b9b7",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
      {"aws iam list users",
       {"GET", "/", canonical_query({{"Action", "ListUsers"}, {"Version", "2010-05-08"}}),
        {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}, {"Host", "iam.amazonaws.com"}},
        empty},
       "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "iam",
       sys_days{year{2015} / 8 / 30} + hours{12} + minutes{36}, "content-type;host;x-amz-date",
       "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59",
       "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
      {"path style unsigned payload",
       s3_request("PUT", "/unverified/user_1_AbCdEf.webp", "", webp, unsigned_payload, s3rver_host), "S3RVER",
       "S3RVER", "s3", kMay24, put_signed, "2e6d3182b5adde96620e606a16aecc3d241239ffc162969c3c2b99d28c2ae00a",
       "017a3709b1027595f09da217fc234dc7ecdd4a79dcb5c1f2d5ab9a91c6e246c2"},
      {"path style hashed payload",
       s3_request("PUT", "/unverified/user_1_AbCdEf.webp", "", webp, hello, s3rver_host), "S3RVER", "S3RVER", "s3",
       kMay24, put_signed, "", "70752dcfcff52feaa0c15cf11d61905710bb97214828339a07ad3feccfe2fd2a"},
      {"virtual host unsigned payload", s3_request("PUT", "/k", "", webp, unsigned_payload), kAwsKeyId, kAwsSecret,
       "s3", kMay24, put_signed, "", "290f3fd202fd17977e4e76390ccf5c7a297ff7745db4285d1aaeafb9e4fb9477"},
      {"session token signed",
       s3_request("PUT", "/k", "", {{"Content-Type", "image/webp"}, {"X-Amz-Security-Token", "TOKEN123"}},
                  unsigned_payload),
       kAwsKeyId, kAwsSecret, "s3", kMay24, put_signed + ";x-amz-security-token", "",
       "668f1e2777842ed8e2ce913b56c2b453d666576628b04e2dbebfa1ff8ba7cbe3"},
  };
}

TEST(SigV4, PublishedVectors) {
  for (const auto& v : vectors()) {
    auto s = sign(v.request, {.access_key_id = v.key_id,
                              .secret_access_key = v.secret,
                              .region = "us-east-1",
                              .service = v.service,
                              .time = v.time});
    EXPECT_EQ(s.signed_headers, v.signed_headers) << v.name;
    if (!v.canonical_request_hash.empty()) {
      EXPECT_EQ(sha256_hex(s.canonical_request), v.canonical_request_hash) << v.name << "\n" << s.canonical_request;
    }
    EXPECT_EQ(s.signature, v.signature) << v.name << "\n" << s.canonical_request;
    EXPECT_EQ(s.authorization, fmt::format("AWS4-HMAC-SHA256 Credential={}/{},SignedHeaders={},Signature={}",
                                           v.key_id, s.scope, v.signed_headers, v.signature))
        << v.name;
  }
}

TEST(SigV4, CanonicalRequestAndStringToSignOfTheGetExample) {
  auto s = sign(vectors().front().request,
                {.access_key_id = kAwsKeyId, .secret_access_key = kAwsSecret, .region = "us-east-1", .time = kMay24});
  EXPECT_EQ(s.amz_date, "20130524T000000Z");
  EXPECT_EQ(s.scope, "20130524/us-east-1/s3/aws4_request");
  EXPECT_EQ(s.canonical_request,
            "GET\n/test.txt\n\n"
            "host:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\n"
            "host;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(s.string_to_sign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
}

TEST(SigV4, SigningKeys) {
  struct Case {
    std::string_view secret, date, region, service, key;
  };
  const Case cases[] = {
      {kAwsSecret, "20130524", "us-east-1", "s3", "dbb893acc010964918f1fd433add87c70e8b0db6be30c1fbeafefa5ec6ba8378"},
      {"wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20150830", "us-east-1", "iam",
       "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9"},
      {"S3RVER", "20130524", "us-east-1", "s3", "efd229d11db1aaa7b320c0a8f1b83f85ba884c965e28e6340e3e53c63f7f966e"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(signing_key(c.secret, c.date, c.region, c.service)), c.key) << c.secret;
}

TEST(SigV4, HeaderValuesAreTrimmedAndFoldedAndNamesLowered) {
  SigningRequest r{"GET", "/", "", {{"X-Amz-Meta-A", "  two   words\there "}, {"HOST", "h"}, {"x-amz-meta-a", "b"}},
                   std::string(kEmptyPayloadHash)};
  auto s = sign(r, {.access_key_id = "k", .secret_access_key = "s", .region = "r", .time = kMay24});
  EXPECT_NE(s.canonical_request.find("\nhost:h\nx-amz-date:20130524T000000Z\nx-amz-meta-a:two words here,b\n\n"),
            std::string::npos)
      << s.canonical_request;
  EXPECT_EQ(s.signed_headers, "host;x-amz-date;x-amz-meta-a");
}

TEST(SigV4, Encoding) {
  struct Case {
    std::string_view text, path, component;
  };
  const Case cases[] = {
      {"user_1_AbCdEf.webp", "user_1_AbCdEf.webp", "user_1_AbCdEf.webp"},
      {"test$file.text", "test%24file.text", "test%24file.text"},
      {"a b+c", "a%20b%2Bc", "a%20b%2Bc"},
      {"dir/sub/file.txt", "dir/sub/file.txt", "dir%2Fsub%2Ffile.txt"},
      {"~-._", "~-._", "~-._"},
      {"caf\xc3\xa9/\xe2\x82\xac", "caf%C3%A9/%E2%82%AC", "caf%C3%A9%2F%E2%82%AC"},
      {"a?b#c%d&e=f", "a%3Fb%23c%25d%26e%3Df", "a%3Fb%23c%25d%26e%3Df"},
      {std::string_view("\0\x7f", 2), "%00%7F", "%00%7F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_path(c.text), c.path) << c.text;
    EXPECT_EQ(encode_component(c.text), c.component) << c.text;
  }
  EXPECT_EQ(canonical_query({{"b", "2"}, {"a b", "x/y"}, {"a", ""}, {"a", "1"}}), "a=&a=1&a%20b=x%2Fy&b=2");
  EXPECT_EQ(canonical_query({}), "");
}

TEST(SigV4, AmzDate) {
  EXPECT_EQ(amz_date(sys_days{year{2026} / 12 / 31} + hours{23} + minutes{59} + seconds{58} + milliseconds{999}),
            "20261231T235958Z");
}

}  // namespace
}  // namespace zv::s3
