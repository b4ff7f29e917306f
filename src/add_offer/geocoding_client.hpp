#pragma once
// The geocoding service's client (a Nominatim-compatible service such as maps.co): forward
// search in the geocodejson form and reverse geocoding of a point. One client is built at
// start-up and shared; copies share the HTTP client.
//
//   auto places = co_await nominatim_search(client, "Main St & 5th", "en");
//   auto address = co_await nominatim_reverse(client, Coordinates{52.52, 13.405}, "de");
//
// Neither call retries, caches or logs its URL (the key travels in its query).

#include "lib/http_client/http_client.hpp"
#include "src/core/config/app_config.hpp"
#include "src/core/error/app_error.hpp"
#include "src/repositories/step_session.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zv::add_offer {

// EmptyResponse, RequestFailed or FailToParseJson; its name is its debug text.
using zv::GeocodeError;

class GeocodingClient {
 public:
  // The HTTP client has the geocoder's limits.
  explicit GeocodingClient(const config::MapscoConfig& settings);
  // For tests and tools: any base URL, key and HTTP client.
  GeocodingClient(std::string base_url, std::string user_agent, std::optional<std::string> api_key,
                  std::shared_ptr<const http_client::Client> http);

  const std::string& base_url() const { return base_url_; }
  const std::string& user_agent() const { return user_agent_; }
  // Always set when built from the settings (possibly empty); then every request carries it.
  const std::optional<std::string>& api_key() const { return api_key_; }
  const http_client::Client& http() const { return *http_; }

  // Connect and total limit of every geocoder request; running out is RequestFailed.
  static http_client::Limits default_limits();

 private:
  std::string base_url_;
  std::string user_agent_;
  std::optional<std::string> api_key_;
  std::shared_ptr<const http_client::Client> http_;
};

// One forward-search result, in the order of the answer's "features".
struct GeocodedPlace {
  std::string label;
  double longitude = 0;
  double latitude = 0;
  std::string name;
  std::string country;
  std::optional<std::string> county;
  std::optional<std::string> city;  // the name when the feature's type is "city"
  bool operator==(const GeocodedPlace&) const = default;
};

// The reverse result: the address's city, or its town when it names no city.
struct Address {
  std::string country;
  std::string country_code;
  std::optional<std::string> city;
  std::optional<std::string> county;
  bool operator==(const Address&) const = default;
};

using SearchResult = std::expected<std::vector<GeocodedPlace>, GeocodeError>;
using ReverseResult = std::expected<Address, GeocodeError>;

// `query` is sent percent-encoded and untrimmed; an empty "features" list is a success.
boost::asio::awaitable<SearchResult> nominatim_search(const GeocodingClient& client, std::string query,
                                                      std::string language_code);
boost::asio::awaitable<ReverseResult> nominatim_reverse(const GeocodingClient& client, Coordinates coordinates,
                                                        std::string language_code);

// The exact request URLs, for tests and the stand-in: the query and the language code are
// percent-encoded, the base URL and the key go in as they are.
std::string search_url(const GeocodingClient& client, std::string_view query, std::string_view language_code);
std::string reverse_url(const GeocodingClient& client, Coordinates coordinates, std::string_view language_code);

// The strict readers of the two answers.
SearchResult read_feature_collection(std::string_view body);
ReverseResult read_reverse_answer(std::string_view body);

}  // namespace zv::add_offer
