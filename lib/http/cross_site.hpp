#pragma once
// A guard against requests that another site's page makes a browser send.

#include "lib/http/router.hpp"

#include <string_view>

namespace zv::http {

// True when the request comes from another site by the browser's own account: `Sec-Fetch-Site`
// is "cross-site", or `Origin` names another host or port than `Host` ("null" included).
// The schemes are not compared, so a proxy that ends TLS in front of the server changes
// nothing. Without either header (curl, older clients) a request is not cross-site.
bool is_cross_site(const Request& request);

// Answers 403 with an empty body to a cross-site request of any method other than GET, HEAD,
// OPTIONS and TRACE; everything else goes on.
Layer refuse_cross_site_writes();

}  // namespace zv::http
