#pragma once
// The wizard-session cookie "aos": the one place that reads it and the one that writes it.

#include "lib/http/extract.hpp"
#include "lib/http/message.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::add_offer {

inline constexpr std::string_view kSessionCookieName = "aos";

// The cookie's value when it is a UUID in one of its text forms. Anything else counts as no
// cookie: a hand-made value would otherwise become a job id that nothing can record.
std::optional<std::string> read_session_cookie(const http::CookieJar& cookies);

// A new session id: a random version-4 UUID, hyphenated lower case.
std::string new_session_id();

// The cookie's id, or a new one.
std::string session_id_or_new(const http::CookieJar& cookies);

// "aos={id}; HttpOnly; SameSite={same_site}; Path=/; Max-Age={n}" (Max-Age only when given).
std::string session_cookie_text(std::string_view session_id, std::string_view same_site,
                                std::optional<std::int64_t> max_age_seconds);

// Appends "aos={id}; HttpOnly; SameSite=Strict; Path=/; Max-Age={n}" (Max-Age only when
// given) as one more Set-Cookie header; headers already there stay.
http::Response set_session_cookie(http::Response response, std::string_view session_id,
                                  std::optional<std::int64_t> max_age_seconds);

}  // namespace zv::add_offer
