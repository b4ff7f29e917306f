#pragma once
// Route layers that recognise the signed-in visitor from the sign-in token cookie.

#include "lib/http/router.hpp"
#include "src/auth/session_token.hpp"
#include "src/core/config/app_config.hpp"

#include <memory>
#include <optional>

namespace zv::auth {

// Attached by optional_user_claims: the claims of a token that verified, or nothing.
struct OptionalUserClaims {
  std::optional<UserClaims> claims;
};

// The claims of the token in the cookie named `token_cookie` (the last one when the name
// repeats), verified against `public_key`. Why a token failed is dropped on purpose: the
// layers neither log it nor tell the client.
std::optional<UserClaims> user_claims_from_cookies(const http::Request& request, const config::ClerkConfig& clerk);

// Always forwards, with OptionalUserClaims attached.
http::Layer optional_user_claims(std::shared_ptr<const config::AppConfig> config);

// Forwards with UserClaims attached when the token verifies. Otherwise an htmx request
// (any "hx-request" header) gets 401 with an empty body; any other gets 303 to
// "/{lang}/auth.html" with "{token_cookie}=" as its one Set-Cookie header. Needs the
// request's FluentTranslatorPtr for the language.
http::Layer require_user(std::shared_ptr<const config::AppConfig> config);

// 500 with a plain-text body naming the request extension that a layer should have attached.
http::Response missing_extension_response(std::string_view type_name);

}  // namespace zv::auth
