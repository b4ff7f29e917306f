#include "src/server_functions/add_offer_session.hpp"

#include "lib/http/extract.hpp"
#include "lib/log/log.hpp"

namespace zv::server_functions {

std::string add_offer_session_id(const RenderContext& context) {
  constexpr std::string_view kTarget = "server::next::ssr_context::helpers::add_offer_session";
  auto& response = context.response();
  if (response.add_offer_session_id) return *response.add_offer_session_id;
  const auto jar = http::CookieJar::from(context.request());
  std::string id;
  // A value that is not a UUID is treated as no cookie, as the classic wizard does.
  if (auto cookie = jar.get("aos"); cookie && db::Uuid::parse(*cookie)) {
    id = std::string(*cookie);
  } else {
    log::info(kTarget, "new session");
    id = db::Uuid::new_v4().to_string();
  }
  log::info(kTarget, "session id: {}", id);
  const auto max_age = std::uint64_t{context.app_state().ttl_minutes} * 60;
  response.append_header("set-cookie", fmt::format("aos={}; HttpOnly; Path=/; Max-Age={}", id, max_age));
  response.add_offer_session_id = id;
  return id;
}

}  // namespace zv::server_functions
