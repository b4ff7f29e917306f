/*
 * Recognises the visitor by the sign-in cookie and passes the result down the layer chain as a
 * request extension. Both layers use the same lookup: one forwards in any case, the other answers
 * by itself when there are no verified claims. The stricter layer must run after the one that
 * attaches the translator.
 */
#include "src/auth/layers.hpp"

#include "lib/http/extract.hpp"
#include "src/core/localization/fluent_translator.hpp"

#include <fmt/format.h>

namespace zv::auth {

std::optional<UserClaims> user_claims_from_cookies(const http::Request& request, const config::ClerkConfig& clerk) {
  const auto jar = http::CookieJar::from(request);
  const auto token = jar.get(clerk.token_cookie);
  if (!token) return std::nullopt;
  auto claims = verify_session_token(*token, clerk.public_key);
  if (!claims) return std::nullopt;
  return std::move(*claims);
}

http::Layer optional_user_claims(std::shared_ptr<const config::AppConfig> config) {
  // The captured settings live in the closure, not in the coroutine, so the layer must outlive the
  // awaitable it returns.
  return [config = std::move(config)](http::Request& request, http::Next next) -> http::asio::awaitable<http::Response> {
    request.extensions().insert(OptionalUserClaims{user_claims_from_cookies(request, config->clerk_config)});
    co_return co_await next(request);
  };
}

http::Layer require_user(std::shared_ptr<const config::AppConfig> config) {
  return [config = std::move(config)](http::Request& request, http::Next next) -> http::asio::awaitable<http::Response> {
    const auto* translator = request.extensions().get<localization::FluentTranslatorPtr>();
    // Checked before the token, so a wrongly ordered chain shows as a 500 even for signed-in
    // visitors.
    if (translator == nullptr || !*translator) co_return missing_extension_response("FluentTranslator");
    const std::string language = (*translator)->code();

    const auto& clerk = config->clerk_config;
    if (auto claims = user_claims_from_cookies(request, clerk)) {
      request.extensions().insert(std::move(*claims));
      co_return co_await next(request);
    }
    if (request.header("hx-request")) co_return http::empty_response(http::Status::unauthorized);
    auto response = http::see_other(fmt::format("/{}/auth.html", language));
    // Empties the cookie, so the browser does not keep sending a token that was just refused.
    response.set(http::Field::set_cookie, clerk.token_cookie + "=");
    co_return response;
  };
}

http::Response missing_extension_response(std::string_view type_name) {
  return http::text_response(
      http::Status::internal_server_error,
      fmt::format("Missing request extension: Extension of type `{}` was not found. Perhaps you forgot to add it?",
                  type_name));
}

}  // namespace zv::auth
