#pragma once
// The route table of "App server": "/health", the server functions under "/api/", then files
// under the site root for every other path.

#include "lib/http/router.hpp"
#include "src/core/site_settings/site_settings.hpp"
#include "src/db/pool.hpp"
#include "src/server_functions/frame.hpp"
#include "src/server_functions/services.hpp"

#include <cstddef>
#include <vector>

namespace zv::servers {

// The state record of "App server": what its pages and server functions run with.
struct AppServerState {
  server_functions::AppState app_state;
  SiteSettings site;
  // The body limit of the upload function (`server_config.request_size_limit` MiB); the other
  // functions keep the default limit.
  std::size_t upload_body_limit = http::kDefaultBodyLimit;
};

// Each server function at its path and method, behind its body limit (a longer declared body
// is answered 413 before it is read; only the upload's body may take as long as it keeps
// coming), run with the render context of `state`; the headers its
// services add are added to its answer. The other usual methods on a function's path get
// `not_served` (what the App server answers for paths it has no route for). A method other
// than GET, POST, PUT, DELETE or PATCH throws std::invalid_argument
// "Unsupported server function HTTP method: {}".
void add_server_function_routes(http::Router& router, const std::vector<server_functions::ServerFnEntry>& entries,
                                const AppServerState& state, const http::Handler& not_served);

// `pool` is the second pool (the one of the background tasks).
http::Handler build_app_router(const AppServerState& state, db::PoolPtr pool);

}  // namespace zv::servers
