#pragma once
// The classic pages without a wizard step: the home page, the sign-in page and the sign-in
// status fragment. The handlers read the translator and view context (and, for the fragment,
// the optional claims) that the route's layers attach; a missing one answers 500.

#include "lib/html/writer.hpp"
#include "lib/http/router.hpp"
#include "src/core/config/app_config.hpp"
#include "src/core/localization/fluent_translator.hpp"
#include "src/core/request_context/view_context.hpp"

#include <memory>

namespace zv::add_offer {

html::Html homepage_html(const localization::FluentTranslator& translator, const request_context::ViewContext& view,
                         const config::PageAssetsConfig& assets);
html::Html auth_clerk_page_html(std::string_view language_code, std::string_view publishable_key,
                                const config::PageAssetsConfig& assets);
html::Html auth_status_html(const localization::FluentTranslator& translator, bool signed_in);

// GET /{lang}/index.html
http::Handler homepage(std::shared_ptr<const config::AppConfig> config);
// GET /{lang}/auth-clerk.html
http::Handler auth_clerk_page(std::shared_ptr<const config::AppConfig> config);
// GET /{lang}/auth-status.html: the logout button with valid claims, else the login button.
http::Handler auth_status_fragment();

}  // namespace zv::add_offer
