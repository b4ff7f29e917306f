#pragma once
// Response compression chosen by the client's Accept-Encoding.

#include "lib/http/router.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zv::http {

enum class Encoding { gzip, deflate, br, zstd };

std::string_view encoding_name(Encoding encoding);

// The coding to use for an Accept-Encoding value: the highest q-value among the four
// (q=0 refuses; "*" stands for any not named); ties go to br, zstd, gzip, deflate in that
// order. Nothing when none is acceptable or the header is absent.
std::optional<Encoding> choose_encoding(std::string_view accept_encoding);

// The compressed body; nothing when the coder fails.
std::optional<std::string> compress(Encoding encoding, std::string_view data);

// Whether compression_layer() compresses a body of that type and size: not under 32 bytes,
// not images other than SVG, gRPC responses or event streams.
bool compressible(std::string_view content_type, std::size_t size);

// What compression_layer() puts on each request for the handlers inside it: the coding it
// would compress the answer with, and whether the answer already comes in its final coding
// (a kept body, see kept_body.hpp), so that it is not compressed again.
struct ResponseCoding {
  std::optional<Encoding> encoding;
  bool final = false;
};

// Adds accept-encoding to Vary and, for a coding, sets Content-Encoding (without a length:
// the body's own length is sent).
void set_coding_headers(Response& response, std::optional<Encoding> encoding);

// Compresses responses by Accept-Encoding, except bodies compressible() refuses, responses
// that already carry Content-Encoding, and statuses without a body. Adds
// "Vary: accept-encoding".
Layer compression_layer();

}  // namespace zv::http
