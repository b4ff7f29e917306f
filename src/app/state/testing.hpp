#pragma once
// For tests that build the router state without any peer: the database and the object store
// point where nothing listens (building the state never connects) and a small geolocation file
// is written into `dir`.

#include "src/core/config/app_config.hpp"

#include <filesystem>
#include <memory>

namespace zv::testing {

std::shared_ptr<config::AppConfig> offline_state_config(const std::filesystem::path& dir);

}  // namespace zv::testing
