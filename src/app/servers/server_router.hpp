#pragma once
// The route table of "Server": groups of routes, each with its layers, merged in a fixed
// order, with the 404 fallback for every other path.

#include <filesystem>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "lib/http/router.hpp"
#include "src/app/state/server_state.hpp"

namespace zv::servers {

// 404 "Page doesn't exist" as plain text.
http::Response handler_404_response();
http::Handler handler_404();

// "." joined with `asset_path`; an absolute asset path stands alone.
std::filesystem::path static_root(const config::AssetConfig& assets);

// Translator, client location, language redirect, view context: request order.
std::vector<http::Layer> request_context_layers(const ServerState& state);

// The step handler's step-4 slot: pictures decode on `blocking`, about one per processor.
http::Handler classic_step4_handler(const ServerState& state, boost::asio::thread_pool& blocking);

// `blocking` is the pool where password hashing runs.
http::Handler build_server_router(const ServerState& state, boost::asio::thread_pool& blocking);

}  // namespace zv::servers
