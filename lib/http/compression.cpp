/*
 * Negotiates a content coding, compresses bodies with it and wraps both into a layer around a
 * handler. The layer puts the chosen coding on the request before the handler runs and reads it
 * back afterwards, because the handler may have marked its answer as final. Body and headers
 * change together, and only once the coder has succeeded. zlib and zstd state is kept per thread
 * and reused, so no locking is needed; Brotli is called in one shot without kept state.
 */
#include "lib/http/compression.hpp"

#include "lib/text/text.hpp"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <charconv>
#include <cctype>
#include <memory>

namespace zv::http {
namespace {

using text::trim_blanks;

constexpr std::size_t kMinCompressSize = 32;

// q-values in thousandths; nullopt for a malformed one.
std::optional<int> parse_q(std::string_view params) {
  // Without a q parameter the weight is 1, so an empty string gives 1000.
  int q = 1000;
  while (!params.empty()) {
    auto semi = params.find(';');
    auto p = trim_blanks(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    // Parameters other than q are passed over rather than making the item malformed.
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    auto v = p.substr(2);
    // qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] )
    if (v.empty() || (v[0] != '0' && v[0] != '1')) return std::nullopt;
    // The fraction is padded to three digits: "0.5" gives frac 5 with one digit, then 50, then
    // 500. "1.5" passes the digit checks, comes to 1500 and is refused by the upper limit below.
    int whole = v[0] - '0', frac = 0, digits = 0;
    if (v.size() > 1) {
      // Five characters are a digit, the point and three decimals, which also keeps frac at 999 or
      // less.
      if (v[1] != '.' || v.size() > 5) return std::nullopt;
      for (char c : v.substr(2)) {
        if (c < '0' || c > '9') return std::nullopt;
        frac = frac * 10 + (c - '0');
        ++digits;
      }
    }
    while (digits++ < 3) frac *= 10;
    q = whole * 1000 + frac;
    if (q > 1000) return std::nullopt;
  }
  return q;
}

// Judged without parameters such as charset and without regard to case. The gRPC test is a prefix
// so that application/grpc+proto matches too. An empty type is not skipped.
bool skip_content_type(std::string_view type) {
  auto t = text::ascii_lower(trim_blanks(type.substr(0, type.find(';'))));
  if (t.starts_with("image/")) return t != "image/svg+xml";
  return t.starts_with("application/grpc") || t == "text/event-stream";
}

// HTTP gives these statuses no body, so the layer returns them before it touches any header.
bool status_without_body(Status status) {
  auto code = static_cast<unsigned>(status);
  return code < 200 || code == 204 || code == 304;
}

// One coder per thread and coding, reset between responses: setting one up costs more than
// compressing a page.
class Deflater {
 public:
  // window_bits also picks the wrapper: 15 writes the zlib format, 15 + 16 the gzip one.
  explicit Deflater(int window_bits) {
    ready_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ready_) deflateEnd(&zs_);
  }
  // zlib's inner state points back to its z_stream, so a copy would not work and would also be
  // freed twice.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  // Must be called before each body: it clears the previous stream and its counters but keeps the
  // allocated memory. Null when the setup or the reset failed.
  z_stream* reset() { return ready_ && deflateReset(&zs_) == Z_OK ? &zs_ : nullptr; }

 private:
  z_stream zs_{};
  bool ready_ = false;
};

z_stream* deflater(Encoding encoding) {
  // HTTP's "deflate" means the zlib format, not a bare deflate stream. The pointer handed out is
  // shared by later calls on this thread, so one body has to be finished before the next begins.
  thread_local Deflater gzip(15 + 16), zlib(15);
  return (encoding == Encoding::gzip ? gzip : zlib).reset();
}

}  // namespace

std::string_view encoding_name(Encoding encoding) {
  switch (encoding) {
    case Encoding::gzip: return "gzip";
    case Encoding::deflate: return "deflate";
    case Encoding::br: return "br";
    case Encoding::zstd: return "zstd";
  }
  return "identity";
}

std::optional<Encoding> choose_encoding(std::string_view accept_encoding) {
  static constexpr std::array<Encoding, 4> kPreference{Encoding::br, Encoding::zstd, Encoding::gzip, Encoding::deflate};
  // Unset and 0 differ: an unset coding takes the weight of "*", while an explicit q=0 stays
  // refused.
  std::array<std::optional<int>, 4> q{};  // by preference index
  std::optional<int> star;
  while (!accept_encoding.empty()) {
    auto comma = accept_encoding.find(',');
    auto item = trim_blanks(accept_encoding.substr(0, comma));
    accept_encoding = comma == std::string_view::npos ? std::string_view{} : accept_encoding.substr(comma + 1);
    auto semi = item.find(';');
    auto coding = text::ascii_lower(trim_blanks(item.substr(0, semi)));
    auto value = parse_q(semi == std::string_view::npos ? std::string_view{} : item.substr(semi + 1));
    // A malformed weight drops the whole item, as if that coding had not been named.
    if (!value) continue;
    if (coding == "*") {
      // Held back until the header is read to its end, so it does not matter where "*" stands.
      star = value;
      continue;
    }
    for (std::size_t i = 0; i < kPreference.size(); ++i)
      if (coding == encoding_name(kPreference[i]) || (coding == "x-gzip" && kPreference[i] == Encoding::gzip))
        q[i] = value;
  }
  std::optional<Encoding> best;
  int best_q = 0;
  for (std::size_t i = 0; i < kPreference.size(); ++i) {
    // For "br;q=0, *" br gets 0, zstd takes 1000 from the star, and gzip with the same 1000 does
    // not replace it, as only a greater weight wins. Starting at 0 means a refused coding is not
    // chosen.
    int v = q[i] ? *q[i] : (star ? *star : 0);
    if (v > best_q) {
      best = kPreference[i];
      best_q = v;
    }
  }
  return best;
}

std::optional<std::string> compress(Encoding encoding, std::string_view data) {
  switch (encoding) {
    case Encoding::gzip:
    case Encoding::deflate: {
      z_stream* zs = deflater(encoding);
      if (!zs) return std::nullopt;
      // Room for the worst case lets a single deflate call finish the stream; a result other than
      // Z_STREAM_END would be a cut-off body.
      std::string out(deflateBound(zs, data.size()) + 32, '\0');
      zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      zs->avail_in = static_cast<uInt>(data.size());
      zs->next_out = reinterpret_cast<Bytef*>(out.data());
      zs->avail_out = static_cast<uInt>(out.size());
      int rc = deflate(zs, Z_FINISH);
      out.resize(zs->total_out);
      if (rc != Z_STREAM_END) return std::nullopt;
      return out;
    }
    case Encoding::br: {
      // Capacity going in, length coming out. Brotli reports 0 when the bound does not fit the
      // type.
      std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
      if (size == 0) return std::nullopt;
      std::string out(size, '\0');
      // Quality 4 keeps compression cheap enough to do on every response.
      if (!BrotliEncoderCompress(4, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                 reinterpret_cast<const uint8_t*>(data.data()), &size,
                                 reinterpret_cast<uint8_t*>(out.data())))
        return std::nullopt;
      out.resize(size);
      return out;
    }
    case Encoding::zstd: {
      thread_local std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
      if (!cctx) return std::nullopt;
      std::string out(ZSTD_compressBound(data.size()), '\0');
      // Each call writes a complete new frame, so the reused context needs no reset. The result is
      // either a length or an error code and must be tested before it is used as a size.
      auto n = ZSTD_compressCCtx(cctx.get(), out.data(), out.size(), data.data(), data.size(), 3);
      if (ZSTD_isError(n)) return std::nullopt;
      out.resize(n);
      return out;
    }
  }
  return std::nullopt;
}

bool compressible(std::string_view content_type, std::size_t size) {
  return size >= kMinCompressSize && !skip_content_type(content_type);
}

void set_coding_headers(Response& response, std::optional<Encoding> encoding) {
  // An earlier value is extended, so "origin" becomes "origin, accept-encoding". This happens
  // without a coding as well, since another client could get a different form and caches must know
  // it.
  if (auto vary = response.find(Field::vary); vary == response.end())
    response.set(Field::vary, "accept-encoding");
  else
    response.set(Field::vary, std::string(vary->value()) + ", accept-encoding");
  if (!encoding) return;
  response.set(Field::content_encoding, encoding_name(*encoding));
  response.erase(Field::content_length);
}

Layer compression_layer() {
  return [](Request& req, Next next) -> asio::awaitable<Response> {
    auto accept = req.header(Field::accept_encoding);
    req.extensions().insert(ResponseCoding{choose_encoding(accept ? *accept : std::string_view())});
    auto res = co_await next(req);
    // Looked up again after the handler, which may have changed or removed it.
    const auto* coding = req.extensions().get<ResponseCoding>();
    if (!coding || coding->final || status_without_body(res.result()) || res.find(Field::content_encoding) != res.end())
      co_return res;
    auto type = res.find(Field::content_type);
    if (!compressible(type == res.end() ? std::string_view() : std::string_view(type->value().data(), type->value().size()),
                      res.body().size()))
      co_return res;
    std::optional<std::string> compressed;
    if (coding->encoding) compressed = compress(*coding->encoding, res.body());
    // If the coder failed, the plain body goes out with Vary but without Content-Encoding, so the
    // header does not claim a coding the body lacks.
    set_coding_headers(res, compressed ? coding->encoding : std::nullopt);
    if (compressed) res.body() = std::move(*compressed);
    co_return res;
  };
}

}  // namespace zv::http
