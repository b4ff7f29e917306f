#include "src/add_offer/geocoding_client.hpp"

namespace zv::add_offer {

GeocodingClient::GeocodingClient(const config::MapscoConfig& settings, boost::asio::any_io_executor blocking)
    : base_url_(settings.base_url),
      user_agent_(settings.user_agent),
      api_key_(settings.api_key),
      http_(std::make_shared<const http_client::Client>(http_client::Client::Options{.blocking = std::move(blocking)})) {}

}  // namespace zv::add_offer
