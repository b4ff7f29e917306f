#pragma once
// The shared frame of the classic server-rendered pages: the document head with its scripts,
// the header with the language menu and the sign-in status container, and the footer.

#include "lib/html/writer.hpp"
#include "src/core/config/app_config.hpp"
#include "src/core/page_url/page_url.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::add_offer {

struct LanguageLink {
  std::string label;  // the language code
  std::string href;
  bool operator==(const LanguageLink&) const = default;
};

// Each (code, url) of the view context with the url's page segment (the one segment of a Page
// path, the page of the others) replaced by `page`; query pairs stay. A place's path is kept
// only for the add-offer page, the one page with routes under it.
std::vector<LanguageLink> language_links_for_page(
    const std::vector<std::pair<std::string, page_url::PageUrl>>& language_links, std::string_view page);

// "/static/clerk_l10n_{lang}.js" as a script element; nothing for "en".
void write_localisation_script(html::Writer& w, std::string_view language_code);
// The sign-in service's script with the publishable key, then "/static/auth.js" and "</head>".
void write_sign_in_script(html::Writer& w, std::string_view publishable_key, const config::PageAssetsConfig& assets);

struct PageHeader {
  std::string_view title;
  std::string_view language_code;
  const std::vector<LanguageLink>& links;
  std::string_view auth_status_url;
};
void render_page_header(html::Writer& w, const PageHeader& header, const config::PageAssetsConfig& assets);

struct PageShell {
  std::string_view language_code;
  std::string_view title;
  std::string_view publishable_key;
  const std::vector<LanguageLink>& links;
  std::string_view auth_status_url;
};
// From "<!DOCTYPE html>" to the opening main element; the page's content follows.
void write_page_start(html::Writer& w, const PageShell& shell, const config::PageAssetsConfig& assets);
// Closes main, writes the footer with the site name and the year, closes the document.
void write_page_end(html::Writer& w, std::string_view site_name);

}  // namespace zv::add_offer
