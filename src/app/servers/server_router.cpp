/*
 * Builds the one handler through which every request to the server passes. Repositories and
 * settings from the shared state go into handlers, handlers into small routers, and each router
 * takes its own layers before it is merged into the root, so a layer stays with its group. Within
 * a group the layer added last runs first, which makes the order of the calls part of the
 * behaviour. Slow work such as picture decoding and password hashing goes to the caller's thread
 * pool, which must outlive the returned handler.
 */
#include "src/app/servers/server_router.hpp"

#include "lib/http/cross_site.hpp"
#include "lib/http/static_files.hpp"
#include "src/add_offer/pages.hpp"
#include "src/add_offer/search_fragments.hpp"
#include "src/add_offer/step4.hpp"
#include "src/add_offer/step_handler.hpp"
#include "src/add_offer/wizard_pages.hpp"
#include "src/admin/handlers.hpp"
#include "src/auth/layers.hpp"
#include "src/auth/user_sync.hpp"
#include "src/core/page_url/location.hpp"
#include "src/core/request_context/layers.hpp"
#include "src/core/telemetry/http_trace.hpp"

#include <fmt/format.h>

namespace zv::servers {

namespace {
// Page routes under the language segment: the prefix with the page name appended.
constexpr std::string_view kLanguagePage = "/{{lang}}/{}";
}  // namespace

http::Response handler_404_response() { return http::text_response(http::Status::not_found, "Page doesn't exist"); }

// Ignores the request and builds a fresh response per call, so the answer is the same for any
// method or path.
http::Handler handler_404() {
  return [](http::Request&) -> http::asio::awaitable<http::Response> { co_return handler_404_response(); };
}

// A relative result resolves against the process's working directory: "assets" gives "./assets".
std::filesystem::path static_root(const config::AssetConfig& assets) {
  return std::filesystem::path(".") / assets.asset_path;
}

// Called once for each of the three groups that need it, so static files and the admin routers go
// without.
std::vector<http::Layer> request_context_layers(const ServerState& state) {
  const auto& config = *state.config;
  return {request_context::provide_translator(*state.translators),
          request_context::resolve_client_location(config.client_ip_header_config, state.ip2location),
          request_context::redirect_to_language(state.languages->codes),
          request_context::provide_view_context(state.languages->codes, config.clerk_config.publishable_key)};
}

// The image processor is created once per call and shared by all requests to the returned handler,
// so its decode concurrency and memory budget hold across uploads, not per upload.
http::Handler classic_step4_handler(const ServerState& state, boost::asio::thread_pool& blocking) {
  return add_offer::classic_step4(
      {.config = state.config,
       .users = state.user_repository,
       .images = std::make_shared<const add_offer::Step4ImageProcessor>(
           blocking, add_offer::Step4ImageLimits{add_offer::default_decode_concurrency(),
                                                 state.config->image_processing_config.memory_budget_bytes()}),
       .publish = publish_context(state)});
}

http::Handler build_server_router(const ServerState& state, boost::asio::thread_pool& blocking) {
  const auto& config = state.config;

  // Static files pass no request-context layer.
  http::Router statics;
  statics.nest("/static", http::serve_dir(static_root(config->asset_config)));

  // Sign-in sync: the body limit first, so an oversized declared body reaches nothing else.
  http::Router sign_in_sync = auth::sign_in_sync_routes(config, state.user_repository);
  sign_in_sync.layers(request_context_layers(state));
  // The limit is configured in MiB; widening to size_t before multiplying keeps the product out of
  // a narrower type. A setting of 2 gives 2097152 bytes.
  sign_in_sync.layer(http::limit_body(std::size_t{config->server_config.request_size_limit} * 1024 * 1024));

  // Built once and handed to the step fragments as well as to both page handlers below, so posts
  // and page views draw on the same dependencies.
  const add_offer::WizardPageDeps wizard{
      config, state.add_offer_session_repository, state.hobby_translation_repository, state.post_type_repository,
      add_offer::PopularHobbies::over(
          state.hobby_translation_repository,
          add_offer::PopularHobbies::Options::from_config(*config, blocking.get_executor()))};
  // The upload body layer wraps the step-4 slot alone; the other steps do not get it from here.
  const http::Handler step_post = add_offer::add_offer_step_post(
      {config, state.add_offer_session_repository, state.hobby_repository, state.listing_repository,
       state.post_type_repository, state.country_repository, state.geocoder, state.user_repository,
       add_offer::step_fragments(wizard), http::wrap(classic_step4_handler(state, blocking), http::upload_body()),
       state.add_offer_session_claims});

  // Wizard posts: every route here sees the optional sign-in claims.
  http::Router location_posts;
  for (const auto& route : page_url::add_offer_route_patterns()) location_posts.post(route.pattern, step_post);
  location_posts.layer(request_context::htmx_request_info());
  http::Router wizard_posts;
  wizard_posts.get("/{lang}/auth-clerk.html", add_offer::auth_clerk_page(config));
  // Formatting turns the doubled braces into single ones, giving "/{lang}/auth-status.html"; the
  // literal route above is not formatted and so has single braces already.
  wizard_posts.get(fmt::format(kLanguagePage, "auth-status.html"), add_offer::auth_status_fragment());
  // Wrapped by itself because the two sign-in fragments in this router do not take the htmx layer.
  wizard_posts.post(fmt::format(kLanguagePage, page_url::kAddOfferPage),
                    http::wrap(step_post, request_context::htmx_request_info()));
  wizard_posts.merge(std::move(location_posts));
  // Added after the merge so that it covers the location posts too. The request-context layers
  // come later still and therefore run before the claims are read.
  wizard_posts.layer(auth::optional_user_claims(config));
  wizard_posts.layers(request_context_layers(state));

  http::Router location_pages;
  const auto location_page = add_offer::add_offer_location_page(wizard, state.languages->default_code);
  // The same patterns as the location posts, but in another router: a GET here does not pass the
  // claims layer that a POST to the same path does.
  for (const auto& route : page_url::add_offer_route_patterns()) location_pages.get(route.pattern, location_page);
  location_pages.layer(request_context::htmx_request_info());
  http::Router pages;
  pages.get(fmt::format(kLanguagePage, page_url::kAddOfferPage),
            http::wrap(add_offer::add_offer_page(wizard), request_context::htmx_request_info()));
  pages.merge(std::move(location_pages));
  pages.post(fmt::format(kLanguagePage, "search-geo.html"), add_offer::search_geo_html(state.geocoder));
  pages.post(fmt::format(kLanguagePage, "search-hobby.html"), add_offer::search_hobby_html(state.hobby_translation_repository));
  pages.get(fmt::format(kLanguagePage, "index.html"), add_offer::homepage(config));
  pages.layers(request_context_layers(state));

  http::Router admin = admin::admin_routes(config, state.admin_session_repository);
  http::Router admin_login = admin::admin_login_routes({config, state.admin_session_repository, &blocking});

  // The page layers are already applied at this point, so the groups merged below do not inherit
  // them.
  http::Router root = std::move(pages);
  root.merge(std::move(statics));
  root.merge(std::move(sign_in_sync));
  root.merge(std::move(wizard_posts));
  root.merge(std::move(admin));
  root.merge(std::move(admin_login));
  root.fallback(handler_404());
  // Outermost: static files and the fallback run inside the request span too. Every write
  // (wizard posts, admin forms, sign-in sync) is refused when another site sent it.
  return http::with_layers(std::move(root).into_handler(), {telemetry::http_trace_layer(), http::refuse_cross_site_writes()});
}

}  // namespace zv::servers
