#include "src/core/servers/app_router.hpp"

#include "lib/http/compression.hpp"
#include "lib/http/static_files.hpp"
#include "src/core/servers/health.hpp"
#include "src/core/telemetry/http_trace.hpp"

namespace zv::servers {

namespace {

// A file under the site root, else 404. The document shell that would render a not-found
// page for the path is the front end's, which is not part of this server yet.
http::Handler site_file_fallback(std::filesystem::path root) {
  auto files = std::make_shared<http::StaticFiles>(std::move(root));
  return [files](http::Request& request) -> http::asio::awaitable<http::Response> {
    if (request.method() == http::Method::get || request.method() == http::Method::head) {
      if (auto found = files->lookup(request.path())) co_return std::move(*found);
    }
    co_return http::empty_response(http::Status::not_found);
  };
}

}  // namespace

http::Handler build_app_router(const AppServerState& state, db::PoolPtr pool) {
  http::Router router;
  router.get("/health", health_handler(std::move(pool)));
  router.fallback(site_file_fallback(state.site.site_root));
  return http::with_layers(std::move(router).into_handler(), {telemetry::http_trace_layer(), http::compression_layer()});
}

}  // namespace zv::servers
