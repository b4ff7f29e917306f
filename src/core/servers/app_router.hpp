#pragma once
// The route table of "App server": "/health", then files under the site root for every
// other path.

#include "lib/http/router.hpp"
#include "src/core/site_settings/site_settings.hpp"
#include "src/db/pool.hpp"
#include "src/server_functions/services.hpp"

namespace zv::servers {

// The state record of "App server": what its pages and server functions run with.
struct AppServerState {
  server_functions::AppState app_state;
  SiteSettings site;
};

// `pool` is the second pool (the one of the background tasks).
http::Handler build_app_router(const AppServerState& state, db::PoolPtr pool);

}  // namespace zv::servers
