#pragma once
// Response compression chosen by the client's Accept-Encoding.

#include "lib/http/router.hpp"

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

// Compresses responses by Accept-Encoding, except bodies under 32 bytes, images other than
// SVG, gRPC responses, event streams, responses that already carry Content-Encoding, and
// statuses without a body. Adds "Vary: accept-encoding".
Layer compression_layer();

}  // namespace zv::http
