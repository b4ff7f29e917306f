#pragma once
// The route table of "App server": "/health", then files under the site root for every
// other path.

#include "lib/http/router.hpp"
#include "src/core/site_settings/site_settings.hpp"
#include "src/db/pool.hpp"

namespace zv::servers {

// `pool` is the second pool (the one of the background tasks).
http::Handler build_app_router(const SiteSettings& site, db::PoolPtr pool);

}  // namespace zv::servers
