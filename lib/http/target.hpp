#pragma once
// The path of a request target, header-only so that users outside the HTTP stack (the request
// span) read it the same way the router does.

#include <string_view>

namespace zv::http {

// Still percent-encoded, without query or fragment; for an absolute-form target
// ("http://user@host/p", which proxies may send) the part after the authority, "/" when none.
inline std::string_view target_path(std::string_view target) {
  auto t = target.substr(0, target.find_first_of("?#"));
  if (!t.empty() && t.front() != '/') {
    auto scheme = t.find("://");
    if (scheme != std::string_view::npos && scheme > 0) {
      auto slash = t.find('/', scheme + 3);
      return slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
  }
  return t;
}

}  // namespace zv::http
