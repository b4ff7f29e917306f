#pragma once
// What every server-rendered view needs besides its own data: links to the same page in each
// interface language, the sign-in status fragment's URL and the sign-in publishable key.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/core/page_url/page_url.hpp"
#include "src/core/request_context/client_location.hpp"

namespace zv::request_context {

struct ViewContext {
  std::string auth_status_url;
  std::string publishable_key;
  std::vector<std::pair<std::string, page_url::PageUrl>> language_links;
  friend bool operator==(const ViewContext&, const ViewContext&) = default;
};
using ViewContextPtr = std::shared_ptr<const ViewContext>;

struct ViewRequest {
  std::string_view language_code;  // the request's translator
  std::string_view page;           // the decoded text after the path's last "/"
  const page_url::QueryPairs& query;
  const ClientLocation& location;
};

// A located visitor's links carry the place's path and a fresh "location" pair first (any
// "location" pair of the request dropped); otherwise the page and the request's pairs.
page_url::PageUrl base_page_url(const ViewRequest& request);

ViewContext build_view_context(const ViewRequest& request,
                               const std::vector<std::string>& available_languages,
                               std::string_view publishable_key);

}  // namespace zv::request_context
