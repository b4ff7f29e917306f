#pragma once
// The geocoding service's client: its base URL, user agent and key, and an HTTP client of its
// own. One client is built at start-up and shared; copies share the HTTP client.

#include "lib/http_client/http_client.hpp"
#include "src/core/config/app_config.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

namespace zv::add_offer {

class GeocodingClient {
 public:
  // The HTTP client has default settings; its transfers run on `blocking`.
  GeocodingClient(const config::MapscoConfig& settings, boost::asio::any_io_executor blocking);

  const std::string& base_url() const { return base_url_; }
  const std::string& user_agent() const { return user_agent_; }
  const std::string& api_key() const { return api_key_; }
  const http_client::Client& http() const { return *http_; }

 private:
  std::string base_url_;
  std::string user_agent_;
  std::string api_key_;
  std::shared_ptr<const http_client::Client> http_;
};

}  // namespace zv::add_offer
