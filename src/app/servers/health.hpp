#pragma once
// "/health" of "App server": 200 when the database answers "SELECT 1" within one second,
// else 503; the body is always empty and nothing is logged.

#include "lib/http/router.hpp"
#include "src/db/pool.hpp"

namespace zv::servers {

http::Handler health_handler(db::PoolPtr pool);

}  // namespace zv::servers
