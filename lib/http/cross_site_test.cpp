/*
 * Runs the cross-site guard over a table of requests, each with its own mix of method, Host,
 * Origin and Sec-Fetch-Site, and checks the status that comes back. One guarded handler serves the
 * whole table, while each case builds a fresh request, so no header carries over from one case to
 * the next. Refused cases must also have an empty body.
 */
#include "lib/http/cross_site.hpp"

#include "lib/http/testing.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace zv::http {
namespace {

using testing::call;

TEST(CrossSite, WritesFromAnotherSiteAreRefusedAndEverythingElsePasses) {
  struct Case {
    Method method;
    // Without a value the header is not sent at all, which is not the same as sending it empty.
    std::optional<std::string_view> host, origin, fetch_site;
    Status status;
  };
  using M = Method;
  const auto no = std::nullopt;
  const Case cases[] = {
      // Without the browser's headers: curl and older clients.
      {M::post, "example.org", no, no, Status::ok},
      {M::post, no, no, no, Status::ok},
      // Same host and port, whatever the scheme (a proxy may end TLS in front).
      {M::post, "example.org", "https://example.org", "same-origin", Status::ok},
      {M::post, "example.org", "http://example.org", no, Status::ok},
      {M::put, "Example.ORG:3000", "http://example.org:3000", no, Status::ok},
      {M::post, "example.org:443", "https://example.org", no, Status::ok},
      {M::post, "[::1]:8080", "http://[::1]:8080", no, Status::ok},
      {M::post, "example.org", no, "same-site", Status::ok},
      {M::post, "example.org", no, "none", Status::ok},
      // Another site by either header.
      {M::post, "example.org", no, "cross-site", Status::forbidden},
      {M::post, "example.org", "https://example.org", "cross-site", Status::forbidden},
      {M::post, "example.org", "https://evil.example", no, Status::forbidden},
      {M::delete_, "example.org", "https://example.org.evil.example", no, Status::forbidden},
      {M::patch, "example.org:3000", "http://example.org:8080", no, Status::forbidden},
      {M::post, "example.org:3000", "http://example.org", no, Status::forbidden},
      {M::post, "example.org", "https://example.org:8443", no, Status::forbidden},
      {M::post, "example.org", "null", no, Status::forbidden},
      {M::post, no, "https://example.org", no, Status::forbidden},
      {M::post, "[::1]:8080", "http://[::2]:8080", no, Status::forbidden},
      // Reading is never refused.
      {M::get, "example.org", "https://evil.example", "cross-site", Status::ok},
      {M::head, "example.org", "https://evil.example", "cross-site", Status::ok},
      {M::options, "example.org", "https://evil.example", "cross-site", Status::ok},
  };
  // The inner handler is given a text of its own, so its answer can be told from the guard's empty
  // one.
  const Handler guarded = wrap(testing::text("served"), refuse_cross_site_writes());
  for (const auto& c : cases) {
    Request req(c.method, "/api/submit", "x");
    if (c.host) req.set_header("host", *c.host);
    if (c.origin) req.set_header("origin", *c.origin);
    if (c.fetch_site) req.set_header("sec-fetch-site", *c.fetch_site);
    auto res = call(guarded, req);
    // A failure prints the method and the three headers, with "-" for one not sent, because the
    // cases have no names.
    EXPECT_EQ(res.result(), c.status) << req.method_text() << " host " << c.host.value_or("-") << " origin "
                                      << c.origin.value_or("-") << " site " << c.fetch_site.value_or("-");
    if (c.status == Status::forbidden) {
      EXPECT_EQ(res.body(), "");
    }
  }
}

}  // namespace
}  // namespace zv::http
