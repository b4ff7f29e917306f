#include "lib/http/compression.hpp"

#include "lib/http/testing.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

namespace zv::http {
namespace {

std::string inflate_all(std::string_view data, int window) {
  z_stream zs{};
  inflateInit2(&zs, window);
  std::string out(64 * 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<inflate failed>";
}

std::string decompress(std::string_view coding, std::string_view data) {
  if (coding == "gzip") return inflate_all(data, 15 + 16);
  if (coding == "deflate") return inflate_all(data, 15);
  std::string out(64 * 1024, '\0');
  if (coding == "br") {
    std::size_t size = out.size();
    if (BrotliDecoderDecompress(data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                                reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
      return "<br failed>";
    out.resize(size);
    return out;
  }
  if (coding == "zstd") {
    auto n = ZSTD_decompress(out.data(), out.size(), data.data(), data.size());
    if (ZSTD_isError(n)) return "<zstd failed>";
    out.resize(n);
    return out;
  }
  return "<unknown coding>";
}

TEST(ChooseEncoding, FollowsQValuesAndBreaksTiesByPreference) {
  struct Case {
    std::string_view header;
    std::optional<Encoding> chosen;
  } cases[] = {
      {"gzip", Encoding::gzip},
      {"gzip, deflate, br, zstd", Encoding::br},
      {"deflate, gzip", Encoding::gzip},
      {"gzip;q=0.5, deflate;q=0.8", Encoding::deflate},
      {"br;q=0, gzip", Encoding::gzip},
      {"ZSTD, GZIP;Q=0.9", Encoding::zstd},
      {"*", Encoding::br},
      {"*;q=0.1, gzip;q=0.2", Encoding::gzip},
      {"br;q=0, *", Encoding::zstd},
      {"identity", std::nullopt},
      {"gzip;q=0", std::nullopt},
      {"gzip;q=2", std::nullopt},
      {"gzip;q=abc", std::nullopt},
      {"", std::nullopt},
      {"x-gzip", Encoding::gzip},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_encoding(c.header), c.chosen) << c.header;
}

Handler answering(std::string body, std::string type, Status status = Status::ok) {
  return [=](Request&) -> asio::awaitable<Response> { co_return make_response(status, body, type); };
}

Response compressed(Handler h, std::string_view accept) {
  Request req(Method::get, "/");
  if (!accept.empty()) req.set_header("accept-encoding", accept);
  return testing::call(wrap(std::move(h), compression_layer()), req);
}

TEST(CompressionLayer, EachCodingRoundTripsAlsoWhenItsCoderIsReused) {
  std::string first(2000, 'x'), second;
  for (int i = 0; i < 300; ++i) second += "<li>" + std::to_string(i * 7919) + "</li>";
  for (std::string_view coding : {"gzip", "deflate", "br", "zstd"}) {
    for (const auto& page : {first, second}) {
      auto res = compressed(answering(page, "text/html; charset=utf-8"), coding);
      EXPECT_EQ(res[Field::content_encoding], coding);
      EXPECT_EQ(res[Field::vary], "accept-encoding");
      EXPECT_LT(res.body().size(), page.size()) << coding;
      EXPECT_EQ(decompress(coding, res.body()), page) << coding;
    }
  }
}

TEST(CompressionLayer, LeavesExcludedResponsesAlone) {
  std::string big(500, 'y');
  struct Case {
    const char* what;
    std::string body;
    std::string type;
    Status status;
    bool compressed;
  } cases[] = {
      {"31 bytes", std::string(31, 'a'), "text/plain", Status::ok, false},
      {"32 bytes", std::string(32, 'a'), "text/plain", Status::ok, true},
      {"png", big, "image/png", Status::ok, false},
      {"svg", big, "image/svg+xml", Status::ok, true},
      {"grpc", big, "application/grpc+proto", Status::ok, false},
      {"events", big, "text/event-stream", Status::ok, false},
      {"no body status", big, "text/plain", Status::not_modified, false},
  };
  for (auto& c : cases) {
    auto res = compressed(answering(c.body, c.type, c.status), "gzip");
    EXPECT_EQ(res.body() != c.body, c.compressed) << c.what;
    EXPECT_EQ(res.find(Field::content_encoding) != res.end(), c.compressed) << c.what;
  }
  auto encoded = compressed(
      [&](Request&) -> asio::awaitable<Response> {
        auto res = make_response(Status::ok, big, "text/plain");
        res.set(Field::content_encoding, "br");
        co_return res;
      },
      "gzip");
  EXPECT_EQ(encoded.body(), big);
  EXPECT_EQ(encoded[Field::content_encoding], "br");
  auto plain = compressed(answering(big, "text/plain"), "");
  EXPECT_EQ(plain.body(), big);
  EXPECT_EQ(plain[Field::vary], "accept-encoding");
}

}  // namespace
}  // namespace zv::http
