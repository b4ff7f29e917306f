/*
 * Decides which wizard session id a request works under and puts the matching cookie on the
 * answer. The id is kept on the response, which both functions share: the first call settles it,
 * later calls return it, and a restart replaces it together with its cookie.
 */
#include "src/server_functions/add_offer_session.hpp"

#include "lib/http/extract.hpp"
#include "lib/log/log.hpp"
#include "src/add_offer/session_cookie.hpp"

namespace zv::server_functions {

namespace {
constexpr std::string_view kSameSite = "Lax";
}  // namespace

std::string add_offer_session_id(const RenderContext& context) {
  constexpr std::string_view kTarget = "server::next::ssr_context::helpers::add_offer_session";
  auto& response = context.response();
  // Checked before the cookie, so repeated calls agree. Without it, a visitor with no cookie would
  // get a different id and one more Set-Cookie on every call, and an id set by a restart would be
  // lost.
  if (response.add_offer_session_id) return *response.add_offer_session_id;
  // Read as the classic wizard reads it: a value that is not a UUID counts as no cookie.
  auto cookie = add_offer::read_session_cookie(http::CookieJar::from(context.request()));
  if (!cookie) log::info(kTarget, "new session");
  std::string id = cookie ? std::move(*cookie) : add_offer::new_session_id();
  log::info(kTarget, "session id: {}", id);
  // Widened before multiplying so the product is computed in 64 bits; 30 minutes give 1800
  // seconds.
  const auto max_age = static_cast<std::int64_t>(context.app_state().ttl_minutes) * 60;
  // Lax: another site's page cannot post under the visitor's wizard session.
  response.append_header("set-cookie", add_offer::session_cookie_text(id, kSameSite, max_age));
  response.add_offer_session_id = id;
  return id;
}

std::string restart_add_offer_session(const RenderContext& context) {
  auto& response = context.response();
  // Drops the cookie an earlier call may have appended, so the answer does not carry two ids. The
  // "=" in the prefix spares cookies whose names merely begin the same way.
  std::erase_if(response.headers, [](const auto& header) {
    return header.first == "set-cookie" && header.second.starts_with(std::string(add_offer::kSessionCookieName) + "=");
  });
  std::string id = add_offer::new_session_id();
  const auto max_age = static_cast<std::int64_t>(context.app_state().ttl_minutes) * 60;
  response.append_header("set-cookie", add_offer::session_cookie_text(id, kSameSite, max_age));
  response.add_offer_session_id = id;
  return id;
}

}  // namespace zv::server_functions
