/*
 * Puts the App server's request handler together once, at build time: the health route, the pages,
 * the server functions, then a fallback that tries a site file and renders a 404 page when there
 * is none. The state, shell assets and kept pages sit behind shared pointers captured by the
 * handlers, because the handlers run after the build has returned. The same fallback also answers
 * the wrong methods on function paths, so it must exist before those routes are added and may be
 * moved into the router only afterwards.
 */
#include "src/app/servers/app_router.hpp"

#include "lib/http/compression.hpp"
#include "lib/http/cross_site.hpp"
#include "lib/http/static_files.hpp"
#include "src/app/servers/health.hpp"
#include "src/core/telemetry/http_trace.hpp"
#include "src/front/app.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace zv::servers {

namespace {

// A file under the site root; otherwise the application rendered for the path, as 404 unless
// the rendering chose another status than 200.
http::Handler site_file_fallback(std::filesystem::path root, const front::ShellAssets& assets, http::Handler render) {
  // The bundle is listed as immutable only when its name carries a hash; under a fixed name a
  // browser could keep an old script after an update.
  http::StaticFilesOptions options;
  if (assets.bundle_js_hashed) options.immutable_paths.push_back(assets.bundle_js);
  auto files = std::make_shared<http::StaticFiles>(std::move(root), std::move(options));
  return [files, render = std::move(render)](http::Request& request) -> http::asio::awaitable<http::Response> {
    if (auto found = files->lookup(request, request.path())) co_return std::move(*found);
    auto response = co_await render(request);
    if (response.result() == http::Status::ok) response.result(http::Status::not_found);
    co_return response;
  };
}

}  // namespace

void add_server_function_routes(http::Router& router, const std::vector<server_functions::ServerFnEntry>& entries,
                                const AppServerState& state, const http::Handler& not_served) {
  auto shared = std::make_shared<const AppServerState>(state);
  for (const auto& entry : entries) {
    using M = http::Method;
    if (entry.method != M::get && entry.method != M::post && entry.method != M::put && entry.method != M::delete_ &&
        entry.method != M::patch) {
      throw std::invalid_argument(fmt::format("Unsupported server function HTTP method: {}",
                                              std::string_view(boost::beast::http::to_string(entry.method))));
    }
    // The coroutine reads its captures through this closure, so the stored handler has to outlive
    // a running call. `options` lives in the coroutine frame and collects what the service appends
    // through the context.
    http::Handler call = [shared, handler = entry.handler](http::Request& request) -> http::asio::awaitable<http::Response> {
      server_functions::ResponseOptions options;
      const server_functions::RenderContext context(request, options, &shared->app_state);
      auto response = co_await handler(request, context);
      // `insert` adds instead of replacing, so two Set-Cookie headers would both go out; an error
      // answer gets them as well.
      for (const auto& [name, value] : options.headers) response.insert(name, value);
      co_return response;
    };
    // An upload may come as slowly as it keeps coming; every other body has a time limit in all.
    auto endpoint = entry.upload ? http::with_layers(std::move(call), {http::limit_body(state.upload_body_limit), http::upload_body()})
                                 : http::wrap(std::move(call), http::limit_body(http::kDefaultBodyLimit));
    router.route(entry.path, entry.method, std::move(endpoint));
    // Without these routes the router would answer 405, as it does for a POST to "/health". A POST
    // function thus sends GET, PUT, DELETE, PATCH and OPTIONS to `not_served`.
    for (auto other : {M::get, M::post, M::put, M::delete_, M::patch, M::options})
      if (other != entry.method) router.route(entry.path, other, not_served);
  }
}

http::Handler build_app_router(const AppServerState& state, db::PoolPtr pool) {
  http::Router router;
  // The pages read the language from the raw path: any segment, even one that does not
  // decode, gets the not-found page rather than 400.
  router.raw_params();
  router.get("/health", health_handler(std::move(pool)));
  auto shared = std::make_shared<const AppServerState>(state);
  auto assets = std::make_shared<const front::ShellAssets>(front::build_shell_assets(state.site));
  auto kept = std::make_shared<const front::KeptPages>(shared->app_state, *assets);
  http::Handler page = [shared, assets, kept](http::Request& request) -> http::asio::awaitable<http::Response> {
    if (auto answer = kept->find(request)) co_return std::move(*answer);
    co_return co_await front::render_page(request, shared->app_state, *assets);
  };
  for (auto pattern : front::app_route_patterns()) router.get(pattern, page);
  auto fallback = site_file_fallback(state.site.site_root, *assets, page);
  add_server_function_routes(router, server_functions::server_fn_registry(), state, fallback);
  router.fallback(std::move(fallback));
  // The layers wrap the whole router, fallback included, so site files are compressed too.
  return http::with_layers(std::move(router).into_handler(),
                           {telemetry::http_trace_layer(), http::refuse_cross_site_writes(), http::compression_layer()});
}

}  // namespace zv::servers
