/*
 * Reads, creates and writes the id that ties a browser to its wizard session. Reading checks that
 * the value parses as a UUID but hands back the text exactly as it was sent. Writing takes the id
 * unchecked, so an empty id with age 0 can clear the cookie.
 */
#include "src/add_offer/session_cookie.hpp"

#include "src/db/types.hpp"

#include <fmt/format.h>

namespace zv::add_offer {

std::optional<std::string> read_session_cookie(const http::CookieJar& cookies) {
  const auto value = cookies.get(kSessionCookieName);
  if (!value || !db::Uuid::parse(*value)) return std::nullopt;
  return std::string(*value);
}

std::string new_session_id() { return db::Uuid::new_v4().to_string(); }

std::string session_id_or_new(const http::CookieJar& cookies) {
  auto id = read_session_cookie(cookies);
  return id ? std::move(*id) : new_session_id();
}

std::string session_cookie_text(std::string_view session_id, std::string_view same_site,
                                std::optional<std::int64_t> max_age_seconds) {
  std::string cookie = fmt::format("{}={}; HttpOnly; SameSite={}; Path={}", kSessionCookieName, session_id, same_site, "/");
  // Tested for presence, not for zero: Max-Age=0 must be written, because it tells the browser to
  // drop the cookie.
  if (max_age_seconds) cookie += fmt::format("; Max-Age={}", *max_age_seconds);
  return cookie;
}

http::Response set_session_cookie(http::Response response, std::string_view session_id,
                                  std::optional<std::int64_t> max_age_seconds) {
  response.insert(http::Field::set_cookie, session_cookie_text(session_id, "Strict", max_age_seconds));
  return response;
}

}  // namespace zv::add_offer
