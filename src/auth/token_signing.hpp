#pragma once
// Signing of RS256 session tokens, for local sign-in without the hosted service and for tests.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace zv::auth {

// header.claims.signature with the header {"alg":"RS256","typ":"JWT"}; the error describes
// an unusable key text.
std::expected<std::string, std::string> sign_rs256_token(std::string_view private_key_pem,
                                                         const nlohmann::json& claims);

}  // namespace zv::auth
