#include "src/add_offer/geocoding_client.hpp"

namespace zv::add_offer {

http_client::Limits GeocodingClient::default_limits() {
  return http_client::Limits{.connect_timeout = std::chrono::seconds(10), .total_timeout = std::chrono::seconds(10)};
}

GeocodingClient::GeocodingClient(const config::MapscoConfig& settings, boost::asio::any_io_executor blocking)
    : base_url_(settings.base_url),
      user_agent_(settings.user_agent),
      api_key_(settings.api_key),
      http_(std::make_shared<const http_client::Client>(
          http_client::Client::Options{.limits = default_limits(), .blocking = std::move(blocking)})) {}

GeocodingClient::GeocodingClient(std::string base_url, std::string user_agent, std::optional<std::string> api_key,
                                 std::shared_ptr<const http_client::Client> http)
    : base_url_(std::move(base_url)), user_agent_(std::move(user_agent)), api_key_(std::move(api_key)), http_(std::move(http)) {}

std::string search_url(const GeocodingClient&, std::string_view, std::string_view) { return {}; }
std::string reverse_url(const GeocodingClient&, Coordinates, std::string_view) { return {}; }
SearchResult read_feature_collection(std::string_view) { return std::unexpected(GeocodeError::FailToParseJson); }
ReverseResult read_reverse_answer(std::string_view) { return std::unexpected(GeocodeError::FailToParseJson); }

boost::asio::awaitable<SearchResult> nominatim_search(const GeocodingClient&, std::string, std::string) {
  co_return std::unexpected(GeocodeError::RequestFailed);
}

boost::asio::awaitable<ReverseResult> nominatim_reverse(const GeocodingClient&, Coordinates, std::string) {
  co_return std::unexpected(GeocodeError::RequestFailed);
}

}  // namespace zv::add_offer
