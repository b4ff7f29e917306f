#include "src/server_functions/add_offer_session.hpp"

#include "lib/http/extract.hpp"
#include "lib/log/log.hpp"
#include "src/add_offer/session_cookie.hpp"

namespace zv::server_functions {

std::string add_offer_session_id(const RenderContext& context) {
  constexpr std::string_view kTarget = "server::next::ssr_context::helpers::add_offer_session";
  auto& response = context.response();
  if (response.add_offer_session_id) return *response.add_offer_session_id;
  // Read as the classic wizard reads it: a value that is not a UUID counts as no cookie.
  auto cookie = add_offer::read_session_cookie(http::CookieJar::from(context.request()));
  if (!cookie) log::info(kTarget, "new session");
  std::string id = cookie ? std::move(*cookie) : add_offer::new_session_id();
  log::info(kTarget, "session id: {}", id);
  const auto max_age = std::uint64_t{context.app_state().ttl_minutes} * 60;
  response.append_header("set-cookie", fmt::format("aos={}; HttpOnly; Path=/; Max-Age={}", id, max_age));
  response.add_offer_session_id = id;
  return id;
}

}  // namespace zv::server_functions
