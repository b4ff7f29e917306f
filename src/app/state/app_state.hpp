#pragma once
// The state of "App server"'s pages and functions, wired from the router state's objects.

#include "src/app/state/server_state.hpp"
#include "src/core/config/app_config.hpp"
#include "src/server_functions/services.hpp"

namespace zv {

// Cannot fail: every part already exists in the router state.
server_functions::AppState build_app_state(const ServerState& state, const config::AppConfig& config);

}  // namespace zv
