#pragma once
// The real "Server" of a test: the router state built from a configuration, the route table
// bound on 127.0.0.1 at a free port, one io thread, and a client to talk to it. Page, wizard
// and browser tests share it.

#include "lib/http/server.hpp"
#include "lib/http_client/http_client.hpp"
#include "src/core/config/app_config.hpp"
#include "src/app/state/server_state.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <string>
#include <thread>

namespace zv::testing {

class SiteServer {
 public:
  // Throws when the state cannot be built or the port cannot be bound. Session updates are
  // written at once (no writer takes from the queue), so the table shows every step.
  explicit SiteServer(std::shared_ptr<config::AppConfig> config);
  ~SiteServer();
  SiteServer(const SiteServer&) = delete;
  SiteServer& operator=(const SiteServer&) = delete;

  const std::string& base_url() const { return base_; }
  const ServerState& state() const { return *state_; }

  http_client::Response send(std::string method, std::string path, http_client::Headers headers = {},
                             std::string body = {}) const;
  http_client::Response get(std::string path, http_client::Headers headers = {}) const {
    return send("GET", std::move(path), std::move(headers));
  }

 private:
  boost::asio::io_context io_;
  boost::asio::thread_pool blocking_{2};
  std::unique_ptr<ServerState> state_;
  std::unique_ptr<http::Server> server_;
  std::thread io_thread_;
  std::unique_ptr<http_client::Client> client_;
  std::string base_;
};

}  // namespace zv::testing
