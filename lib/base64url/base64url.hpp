#pragma once
// base64url without padding (RFC 4648 section 5).

#include <optional>
#include <string>
#include <string_view>

namespace zv::base64url {

std::string encode(std::string_view bytes);

// Strict: no padding, no white space, only the URL-safe alphabet, and unused trailing bits
// must be zero, so every byte string has exactly one accepted encoding.
std::optional<std::string> decode(std::string_view text);

}  // namespace zv::base64url
