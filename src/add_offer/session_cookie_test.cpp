/*
 * Checks the session cookie in both directions. Cookie headers go through a request into the jar
 * and the reader, and the writer's output is read back from the response's header fields. A new id
 * must also pass the reader.
 */
#include "src/add_offer/session_cookie.hpp"

#include <gtest/gtest.h>

namespace zv::add_offer {
namespace {

http::CookieJar jar(std::string header) {
  http::Request request;
  request.head().set(http::Field::cookie, header);
  return http::CookieJar::from(request);
}

TEST(SessionCookie, OnlyAUuidNamesASession) {
  struct Case {
    std::string header;
    std::optional<std::string> id;
  };
  // Accepted values come back as sent, whether upper case, unhyphenated or in braces. One refused
  // value is a valid UUID with a single extra character.
  const Case cases[] = {
      {"aos=0b5ad6e2-5f27-4c47-9a4f-0d3c2f8e1a90", "0b5ad6e2-5f27-4c47-9a4f-0d3c2f8e1a90"},
      {"x=1; aos=0B5AD6E25F274C479A4F0D3C2F8E1A90", "0B5AD6E25F274C479A4F0D3C2F8E1A90"},
      {"aos={0b5ad6e2-5f27-4c47-9a4f-0d3c2f8e1a90}", "{0b5ad6e2-5f27-4c47-9a4f-0d3c2f8e1a90}"},
      {"aos=", std::nullopt},
      {"aos=my-own-id", std::nullopt},
      {"aos=0b5ad6e2-5f27-4c47-9a4f-0d3c2f8e1a90x", std::nullopt},
      {"other=0b5ad6e2-5f27-4c47-9a4f-0d3c2f8e1a90", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_session_cookie(jar(c.header)), c.id) << c.header;

  const std::string fresh = session_id_or_new(jar("aos=my-own-id"));
  EXPECT_EQ(fresh.size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group, which holds the UUID
  // version.
  EXPECT_EQ(fresh[14], '4');
  EXPECT_EQ(read_session_cookie(jar("aos=" + fresh)), fresh);
  EXPECT_NE(fresh, session_id_or_new(jar("")));
}

TEST(SessionCookie, IsAppendedWithItsAttributesInOrder) {
  http::Response response;
  response.insert(http::Field::set_cookie, "other=1");
  response = set_session_cookie(std::move(response), "abc", 3600);
  // The clearing form is added as a further header line after the one for "abc" and does not
  // replace it.
  response = set_session_cookie(std::move(response), "", 0);
  std::vector<std::string> cookies;
  auto [first, last] = response.base().equal_range(http::Field::set_cookie);
  for (auto it = first; it != last; ++it) cookies.emplace_back(it->value());
  EXPECT_EQ(cookies, (std::vector<std::string>{"other=1", "aos=abc; HttpOnly; SameSite=Strict; Path=/; Max-Age=3600",
                                               "aos=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0"}));
}

}  // namespace
}  // namespace zv::add_offer
