/*
 * Checks the negotiation, the layer and kept bodies by sending requests through small handlers and
 * unpacking the answers with the real decoders. Two helpers build the request, wrap the handler in
 * the layer and return the response: one for ordinary answers, one for a KeptBody, which can also
 * be asked without the layer. Tests on kept bodies take their expected coding from
 * choose_encoding, which has a test of its own, so a mistake there shows up first in that one.
 */
#include "lib/http/compression.hpp"

#include "lib/http/kept_body.hpp"

#include "lib/http/testing.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

namespace zv::http {
namespace {

// The window value has to match the one used for compressing: 15 + 16 expects a gzip wrapper, 15 a
// zlib one. Failures come back as a marker text, which then shows in the comparison of the caller.
std::string inflate_all(std::string_view data, int window) {
  z_stream zs{};
  inflateInit2(&zs, window);
  // Everything is unpacked in one call, so a test page must fit into 64 KiB; a longer one would
  // end as a failed inflate.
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
    // Holds the capacity before the call and the unpacked length after it.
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
  // "ZSTD, GZIP;Q=0.9" shows that names and the q itself ignore case: 1000 beats 900. In "br;q=0,
  // *" the star does not bring br back, so zstd is next in the order of preference. "gzip;q=2" is
  // malformed, which drops the item and leaves nothing to choose.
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

// Captures by copy, because the handler outlives the parameters of this function.
Handler answering(std::string body, std::string type, Status status = Status::ok) {
  return [=](Request&) -> asio::awaitable<Response> { co_return make_response(status, body, type); };
}

// An empty accept sends no Accept-Encoding header at all, which is a case of its own for the
// layer.
Response compressed(Handler h, std::string_view accept) {
  Request req(Method::get, "/");
  if (!accept.empty()) req.set_header("accept-encoding", accept);
  return testing::call(wrap(std::move(h), compression_layer()), req);
}

TEST(CompressionLayer, EachCodingRoundTripsAlsoWhenItsCoderIsReused) {
  std::string first(2000, 'x'), second;
  // The changing numbers make this page quite unlike the first, a run of one letter, so data left
  // over from one in a reused coder would spoil the other.
  for (int i = 0; i < 300; ++i) second += "<li>" + std::to_string(i * 7919) + "</li>";
  for (std::string_view coding : {"gzip", "deflate", "br", "zstd"}) {
    for (const auto& page : {first, second}) {
      auto res = compressed(answering(page, "text/html; charset=utf-8"), coding);
      EXPECT_EQ(res[Field::content_encoding], coding);
      EXPECT_EQ(res[Field::vary], "accept-encoding");
      EXPECT_LT(res.body().size(), page.size()) << coding;
      // Comparing the unpacked text, not the packed bytes, keeps the test independent of the
      // coder's level and library release.
      EXPECT_EQ(decompress(coding, res.body()), page) << coding;
    }
  }
}

TEST(CompressionLayer, LeavesExcludedResponsesAlone) {
  std::string big(500, 'y');
  // The 31 and 32 byte rows sit on both sides of the size limit. The other rows use a body long
  // enough that only type or status decides.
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
    // Looks for a changed body, not a shorter one, since length is not what the layer decides by.
    EXPECT_EQ(res.body() != c.body, c.compressed) << c.what;
    EXPECT_EQ(res.find(Field::content_encoding) != res.end(), c.compressed) << c.what;
  }
  // The body is not really Brotli; the header alone must keep the layer away, or gzip would be put
  // on top of a coding already declared.
  auto encoded = compressed(
      [&](Request&) -> asio::awaitable<Response> {
        auto res = make_response(Status::ok, big, "text/plain");
        res.set(Field::content_encoding, "br");
        co_return res;
      },
      "gzip");
  EXPECT_EQ(encoded.body(), big);
  EXPECT_EQ(encoded[Field::content_encoding], "br");
  // With no coding to use the body stays as it is, yet Vary is still sent because another client
  // could get a compressed form.
  auto plain = compressed(answering(big, "text/plain"), "");
  EXPECT_EQ(plain.body(), big);
  EXPECT_EQ(plain[Field::vary], "accept-encoding");
}


// Repetitive text of several kilobytes: far above the size limit, shrinking well, and still within
// the decoder buffer.
std::string script_text() {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "export const v" + std::to_string(i) + " = " + std::to_string(i * 31) + ";\n";
  return text;
}

// The kept body's answer to a request with those headers (empty ones left out).
Response kept(const KeptBody& body, const std::vector<std::pair<std::string_view, std::string_view>>& headers,
              bool behind_layer = true, Method method = Method::get) {
  Request req(method, "/app.js");
  for (const auto& [name, value] : headers)
    if (!value.empty()) req.set_header(name, value);
  // Holds the body by reference, so the body has to outlive the call; the handler itself is gone
  // when this helper returns.
  Handler handler = [&body](Request& r) -> asio::awaitable<Response> { co_return kept_response(r, body); };
  // Without the layer nobody puts a ResponseCoding on the request, which is what the bare call is
  // meant to show.
  return testing::call(behind_layer ? wrap(handler, compression_layer()) : handler, req);
}

TEST(KeptBody, TheLayerServesTheKeptFormAndNeverCompressesItAgain) {
  const KeptBody body(script_text(), {.content_type = "text/javascript"});
  // Covers a tie that goes to br, three codings asked for alone, an explicit identity and a
  // missing header.
  for (std::string_view accept : {"gzip, deflate, br", "gzip", "deflate", "zstd", "identity", ""}) {
    auto res = kept(body, {{"accept-encoding", accept}});
    const auto coding = choose_encoding(accept);
    EXPECT_EQ(res.result(), Status::ok) << accept;
    EXPECT_EQ(res[Field::vary], "accept-encoding") << accept;
    EXPECT_EQ(res[Field::content_type], "text/javascript") << accept;
    EXPECT_EQ(res[Field::etag], body.etag(coding)) << accept;
    if (!coding) {
      EXPECT_EQ(res.find(Field::content_encoding), res.end()) << accept;
      EXPECT_EQ(res.body(), body.bytes()) << accept;
      continue;
    }
    EXPECT_EQ(res[Field::content_encoding], encoding_name(*coding)) << accept;
    // Equal to the kept bytes themselves: a second compression by the layer would change them,
    // even though the headers might still look right.
    EXPECT_EQ(res.body(), *body.encoded(*coding)) << accept;
    EXPECT_EQ(decompress(encoding_name(*coding), res.body()), body.bytes()) << accept;
  }
  // Made once: the same kept bytes every time.
  EXPECT_EQ(body.encoded(Encoding::br), body.encoded(Encoding::br));
  // Each coding is its own representation with its own tag.
  EXPECT_NE(body.etag(Encoding::br), body.etag(std::nullopt));
  EXPECT_NE(body.etag(Encoding::br), body.etag(Encoding::gzip));
}

// No coded form exists for these answers, so they are the same for every client and carry no Vary,
// unlike an ordinary response passing through the layer.
TEST(KeptBody, WithoutTheLayerOrWhenNotCompressibleTheBytesGoAsTheyAre) {
  const KeptBody script(script_text(), {.content_type = "text/javascript"});
  auto plain = kept(script, {{"accept-encoding", "br"}}, false);
  EXPECT_EQ(plain.body(), script.bytes());
  EXPECT_EQ(plain.find(Field::content_encoding), plain.end());
  EXPECT_EQ(plain.find(Field::vary), plain.end());
  struct Case {
    const char* what;
    KeptBodyOptions options;
    std::string bytes;
  } cases[] = {
      {"png", {.content_type = "image/png"}, std::string(500, 'p')},
      {"small", {.content_type = "text/css"}, "a{}"},
      {"never compressed", {.content_type = "text/css", .never_compress = true}, std::string(500, 'c')},
  };
  for (auto& c : cases) {
    const KeptBody body(c.bytes, c.options);
    auto res = kept(body, {{"accept-encoding", "gzip, br"}});
    EXPECT_EQ(res.body(), c.bytes) << c.what;
    EXPECT_EQ(res.find(Field::content_encoding), res.end()) << c.what;
    EXPECT_EQ(res.find(Field::vary), res.end()) << c.what;
    // Null here means that there is no coded form to serve, not merely that it was left out of
    // this answer.
    EXPECT_EQ(body.encoded(Encoding::gzip), nullptr) << c.what;
  }
}

TEST(KeptBody, AConditionalRequestNamingThisVersionGets304) {
  using namespace std::chrono;
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto modified = system_clock::time_point(seconds(784111777));
  const KeptBody body(script_text(), {.content_type = "text/javascript", .last_modified = modified});
  EXPECT_EQ(body.last_modified(), "Sun, 06 Nov 1994 08:49:37 GMT");
  const auto identity = body.etag(std::nullopt);
  const auto br = body.etag(Encoding::br);
  // Kept in named strings because the table below stores only views; temporaries built inside it
  // would be gone before the loop reads them.
  const std::string weak_br = "W/" + br;
  const std::string listed = "\"other\", " + br;
  // If-None-Match is compared weakly, so a leading W/ makes no difference, and when it is present
  // the date is not consulted: a stale tag with a matching date still gets the full answer. The
  // identity tag fails when br is asked for, as it names another representation. Dates count in
  // whole seconds, so 08:49:36 is already too early for a body changed at 08:49:37. All three HTTP
  // date formats are read, and an unreadable date is ignored.
  struct Case {
    const char* what;
    std::string_view accept;
    std::string_view if_none_match;
    std::string_view if_modified_since;
    bool not_modified;
  } cases[] = {
      {"same tag", "br", br, "", true},
      {"weak form of the tag", "br", weak_br, "", true},
      {"in a list", "br", listed, "", true},
      {"any", "br", "*", "", true},
      {"another coding's tag", "br", identity, "", false},
      {"identity tag, identity asked", "", identity, "", true},
      {"stale tag beats a fresh date", "br", "\"stale\"", "Sun, 06 Nov 1994 08:49:37 GMT", false},
      {"unquoted tag", "br", "abc", "", false},
      {"same date", "br", "", "Sun, 06 Nov 1994 08:49:37 GMT", true},
      {"later date", "br", "", "Mon, 07 Nov 1994 00:00:00 GMT", true},
      {"RFC 850 date", "br", "", "Sunday, 06-Nov-94 08:49:37 GMT", true},
      {"asctime date", "br", "", "Sun Nov  6 08:49:37 1994", true},
      {"earlier date", "br", "", "Sun, 06 Nov 1994 08:49:36 GMT", false},
      {"not a date", "br", "", "yesterday", false},
      {"date with trailing junk", "br", "", "Sun, 06 Nov 1994 08:49:37 GMT x", false},
  };
  for (const auto& c : cases) {
    auto res = kept(body, {{"accept-encoding", c.accept}, {"if-none-match", c.if_none_match},
                           {"if-modified-since", c.if_modified_since}});
    EXPECT_EQ(res.result(), c.not_modified ? Status::not_modified : Status::ok) << c.what;
    EXPECT_EQ(res[Field::etag], c.accept.empty() ? identity : br) << c.what;
    EXPECT_EQ(res[Field::last_modified], "Sun, 06 Nov 1994 08:49:37 GMT") << c.what;
    // On a 304 this cannot come from the layer, which returns such statuses untouched, so the kept
    // answer has to set Vary itself.
    EXPECT_EQ(res[Field::vary], "accept-encoding") << c.what;
    // The validators checked above are still sent, but nothing that describes a body.
    if (c.not_modified) {
      EXPECT_EQ(res.body(), "") << c.what;
      EXPECT_EQ(res.find(Field::content_encoding), res.end()) << c.what;
    }
  }
  // Only GET and HEAD are answered 304; a write goes on.
  EXPECT_EQ(kept(body, {{"if-none-match", "*"}}, true, Method::post).result(), Status::ok);
  // This request sends no Accept-Encoding, so the identity tag is the one that matches.
  EXPECT_EQ(kept(body, {{"if-none-match", identity}}, true, Method::head).result(), Status::not_modified);
}

}  // namespace
}  // namespace zv::http
