/*
 * Brings up a whole server inside the test process and takes it down again. The constructor builds
 * the state, binds the routes and starts the io thread, and requests then go from the calling
 * thread through a blocking client. Teardown ends that thread before it destroys the objects its
 * handlers use.
 */
#include "tests/support/site_server.hpp"

#include "src/app/servers/server_router.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace zv::testing {

namespace asio = boost::asio;

SiteServer::SiteServer(std::shared_ptr<config::AppConfig> config) {
  // The receiving end goes away when the constructor returns.
  auto [sender, receiver] = WriteBackQueue::create(4);
  auto state = build_server_state(config, io_.get_executor(), std::move(sender));
  if (!state) throw std::runtime_error(state.error().display());
  state_ = std::make_unique<ServerState>(std::move(*state));
  auto server = http::Server::bind(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                   servers::build_server_router(*state_, blocking_));
  if (!server) throw std::runtime_error(server.error().message);
  server_ = std::move(*server);
  server_->start();
  base_ = fmt::format("http://127.0.0.1:{}", server_->local_endpoint().port());
  io_thread_ = std::thread([this] {
    // The guard keeps run() from returning while nothing is pending, so the thread lasts until
    // io_.stop().
    auto guard = asio::make_work_guard(io_);
    io_.run();
  });
  client_ = std::make_unique<http_client::Client>(http_client::Client::Options{
      .limits = {.connect_timeout = std::chrono::seconds(5), .total_timeout = std::chrono::seconds(30)}});
}

SiteServer::~SiteServer() {
  server_->stop();
  io_.stop();
  // Once this returns no handler runs on the io thread, so the objects below can go.
  io_thread_.join();
  client_.reset();
  server_.reset();
  state_.reset();  // its pools before the io_context their sockets belong to
  blocking_.join();
}

http_client::Response SiteServer::send(std::string method, std::string path, http_client::Headers headers,
                                       std::string body) const {
  auto result = client_->perform({std::move(method), base_ + path, std::move(headers), std::move(body)});
  // A failed exchange throws, so a test that gets a Response knows that the server answered.
  if (!result) throw std::runtime_error(result.error().display());
  return std::move(*result);
}

}  // namespace zv::testing
