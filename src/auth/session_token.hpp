#pragma once
// Local verification of the sign-in service's session token (a JWT signed with RS256)
// against the service's RSA public key given as PEM text.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zv::auth {

// The claims read from a valid token; every other claim is ignored.
struct UserClaims {
  std::string sub;
  std::uint64_t exp = 0;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::string user_id;

  bool operator==(const UserClaims&) const = default;
};

// Error texts: "Invalid public key format", "Token has expired", "Invalid token: {}".
// Only "alg" "RS256" is ever accepted, whatever else the header says; expiry has 60 s of
// leeway; "nbf" is not checked; any "aud" claim is refused. The result depends on the
// texts and the clock alone: the parsed key is kept per thread for the next call with the
// same key text, and an unusable key is logged on every call.
std::expected<UserClaims, std::string> verify_session_token(std::string_view token, std::string_view public_key_pem);

// The same with the clock read by the caller.
std::expected<UserClaims, std::string> verify_session_token(std::string_view token, std::string_view public_key_pem,
                                                            std::chrono::system_clock::time_point now);

}  // namespace zv::auth
