/*
 * Works out one base URL without a language, then stamps each available language onto a clone of
 * it. The base comes from the visitor's place if that can be expressed as a URL, and from the
 * requested page otherwise, so a view gets its links either way.
 */
#include "src/core/request_context/view_context.hpp"

#include <optional>

#include "src/core/page_url/location.hpp"

namespace zv::request_context {

namespace {

// Returns nothing if either the query value or the path can't be made from the place;
// base_page_url then falls back to the plain page.
std::optional<page_url::PageUrl> located_page_url(const ClientPlace& place,
                                                  const page_url::QueryPairs& query) {
  const page_url::Location location = location_from_client_location(place);
  auto value = page_url::location_to_query_value(location);
  if (!value) return std::nullopt;
  auto path = page_url::location_path_from_location(location, "");
  if (!path) return std::nullopt;
  page_url::PageUrl url{.query = {{"location", std::move(*value)}},
                        .location_path = std::move(*path)};
  // Other pairs keep their order and duplicates: "location=abc&step=2" ends as the new location
  // followed by "step=2".
  for (const auto& pair : query)
    if (pair.first != "location") url.query.push_back(pair);
  return url;
}

}  // namespace

page_url::PageUrl base_page_url(const ViewRequest& request) {
  if (request.location.place) {
    if (auto url = located_page_url(*request.location.place, request.query)) return *url;
  }
  return page_url::PageUrl{.query = request.query,
                           .location_path = {page_url::LocationPath::Page{std::string(request.page)}}};
}

ViewContext build_view_context(const ViewRequest& request,
                               const std::vector<std::string>& available_languages,
                               std::string_view publishable_key) {
  const page_url::PageUrl base = base_page_url(request);
  ViewContext context{.auth_status_url = "/" + std::string(request.language_code) + "/auth-status.html",
                      .publishable_key = std::string(publishable_key),
                      .language_links = {}};
  context.language_links.reserve(available_languages.size());
  for (const std::string& code : available_languages)
    context.language_links.emplace_back(
        code, page_url::page_url_with_language(page_url::page_url_clone(base), code));
  return context;
}

}  // namespace zv::request_context
