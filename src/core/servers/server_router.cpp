#include "src/core/servers/server_router.hpp"

#include "lib/http/static_files.hpp"
#include "src/core/telemetry/http_trace.hpp"

namespace zv::servers {

http::Response handler_404_response() { return http::text_response(http::Status::not_found, "Page doesn't exist"); }

http::Handler handler_404() {
  return [](http::Request&) -> http::asio::awaitable<http::Response> { co_return handler_404_response(); };
}

std::filesystem::path static_root(const config::AssetConfig& assets) {
  return std::filesystem::path(".") / assets.asset_path;
}

http::Handler build_server_router(const ServerState& state) {
  // Static files pass no request-context layer.
  http::Router statics;
  statics.nest("/static", http::serve_dir(static_root(state.config->asset_config)));

  http::Router root;
  root.merge(std::move(statics));
  root.fallback(handler_404());
  // Outermost: static files and the fallback run inside the request span too.
  return http::with_layers(std::move(root).into_handler(), {telemetry::http_trace_layer()});
}

}  // namespace zv::servers
