#include "src/add_offer/geocoding_client.hpp"

#include "lib/json_strict/json_strict.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "lib/utf8/utf8.hpp"

#include <fmt/format.h>
#include <unicode/ucnv.h>

#include <cstdint>
#include <limits>

namespace zv::add_offer {

namespace {

constexpr std::string_view kTarget = "server::geocode::nominatim";

using json_strict::Json;
using json_strict::ReadError;
template <typename T>
using Read = std::expected<T, ReadError>;

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string encode(std::string_view text) { return text::percent_encode(text, unreserved); }

// The body in UTF-8, from the charset the Content-Type names; bytes that do not decode become
// U+FFFD. Only a charset that cannot be opened fails.
std::optional<std::string> body_text(const http_client::Response& response) {
  std::string charset = "utf-8";
  if (auto type = response.header("content-type")) {
    auto at = text::ascii_lower(*type).find("charset=");
    if (at != std::string::npos) {
      auto value = type->substr(at + 8);
      value = value.substr(0, value.find(';'));
      value = text::trim(value);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      charset = std::string(value);
    }
  }
  const auto lower = text::ascii_lower(charset);
  if (lower == "utf-8" || lower == "utf8") return utf8::repaired(response.body);

  UErrorCode status = U_ZERO_ERROR;
  UConverter* from = ucnv_open(charset.c_str(), &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(response.body.size() * 4 + 4, '\0');
  status = U_ZERO_ERROR;
  const int32_t written = ucnv_toAlgorithmic(UCNV_UTF8, from, out.data(), static_cast<int32_t>(out.size()),
                                             response.body.data(), static_cast<int32_t>(response.body.size()), &status);
  ucnv_close(from);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Sends the GET and reads the body as text: RequestFailed for no answer or a status outside
// 200..299, EmptyResponse for a body that cannot be read.
boost::asio::awaitable<std::expected<std::string, GeocodeError>> fetch(const GeocodingClient& client, std::string url) {
  http_client::Request request{.method = "GET", .url = std::move(url), .headers = {{"User-Agent", client.user_agent()}}};
  auto answer = co_await client.http().send(std::move(request));
  if (!answer || answer->status < 200 || answer->status > 299) co_return std::unexpected(GeocodeError::RequestFailed);
  auto text = body_text(*answer);
  if (!text) co_return std::unexpected(GeocodeError::EmptyResponse);
  co_return std::move(*text);
}

Read<std::string> string_member(const Json* value, std::string_view name) {
  if (value == nullptr) return std::unexpected(ReadError::missing(name));
  if (!value->is_string()) return std::unexpected(ReadError::wrong_type(name, "a string", *value));
  return value->get<std::string>();
}

Read<std::optional<std::string>> optional_string_member(const Json* value, std::string_view name) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(ReadError::wrong_type(name, "a string or null", *value));
  return std::optional<std::string>(value->get<std::string>());
}

// Whole JSON integers within the signed 64-bit range only.
Read<std::int64_t> integer_member(const Json* value, std::string_view name) {
  if (value == nullptr) return std::unexpected(ReadError::missing(name));
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(ReadError::wrong_type(name, "an i64", *value));
    return static_cast<std::int64_t>(n);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::unexpected(ReadError::wrong_type(name, "an i64", *value));
}

Read<double> number(const Json& value, std::string_view name) {
  if (!value.is_number()) return std::unexpected(ReadError::wrong_type(name, "a number", value));
  return value.get<double>();
}

#define ZV_READ(name, expr)            \
  auto name##_read = (expr);           \
  if (!name##_read) return std::unexpected(std::move(name##_read.error())); \
  auto name = std::move(*name##_read)

// Geocoding: all four strings required; the values are not used.
Read<std::monostate> read_geocoding(const Json& value) {
  ZV_READ(m, json_strict::record(value, "Geocoding", {"version", "attribution", "licence", "query"}));
  for (std::size_t i = 0; i < m.size(); ++i) {
    static constexpr std::string_view kNames[] = {"version", "attribution", "licence", "query"};
    ZV_READ(s, string_member(m[i], kNames[i]));
    (void)s;
  }
  return std::monostate{};
}

Read<std::pair<double, double>> read_geometry(const Json& value) {
  ZV_READ(m, json_strict::record(value, "Geometry", {"type", "coordinates"}));
  ZV_READ(type, string_member(m[0], "type"));
  (void)type;
  if (m[1] == nullptr) return std::unexpected(ReadError::missing("coordinates"));
  const Json& coordinates = *m[1];
  if (!coordinates.is_array() || coordinates.size() != 2)
    return std::unexpected(ReadError::wrong_type("coordinates", "an array of two numbers", coordinates));
  ZV_READ(longitude, number(coordinates[0], "coordinates"));
  ZV_READ(latitude, number(coordinates[1], "coordinates"));
  return std::pair{longitude, latitude};
}

Read<GeocodedPlace> read_feature(const Json& value) {
  ZV_READ(feature, json_strict::record(value, "Feature", {"type", "properties", "geometry"}));
  ZV_READ(feature_type, string_member(feature[0], "type"));
  (void)feature_type;
  if (feature[1] == nullptr) return std::unexpected(ReadError::missing("properties"));
  ZV_READ(properties, json_strict::record(*feature[1], "Properties", {"geocoding"}));
  if (properties[0] == nullptr) return std::unexpected(ReadError::missing("geocoding"));
  ZV_READ(p, json_strict::record(*properties[0], "GeocodeProperties",
                                 {"place_id", "osm_type", "osm_id", "osm_key", "osm_value", "type", "label", "name",
                                  "county", "country", "country_code", "admin", "district"}));
  ZV_READ(place_id, integer_member(p[0], "place_id"));
  ZV_READ(osm_type, string_member(p[1], "osm_type"));
  ZV_READ(osm_id, integer_member(p[2], "osm_id"));
  ZV_READ(osm_key, string_member(p[3], "osm_key"));
  ZV_READ(osm_value, string_member(p[4], "osm_value"));
  ZV_READ(type, string_member(p[5], "type"));
  ZV_READ(label, string_member(p[6], "label"));
  ZV_READ(name, string_member(p[7], "name"));
  ZV_READ(county, optional_string_member(p[8], "county"));
  ZV_READ(country, string_member(p[9], "country"));
  ZV_READ(country_code, optional_string_member(p[10], "country_code"));
  if (p[11] == nullptr) return std::unexpected(ReadError::missing("admin"));
  ZV_READ(district, optional_string_member(p[12], "district"));
  (void)place_id, (void)osm_type, (void)osm_id, (void)osm_key, (void)osm_value, (void)country_code, (void)district;
  if (feature[2] == nullptr) return std::unexpected(ReadError::missing("geometry"));
  ZV_READ(point, read_geometry(*feature[2]));
  std::optional<std::string> city;
  if (type == "city") city = name;
  return GeocodedPlace{.label = std::move(label),
                       .longitude = point.first,
                       .latitude = point.second,
                       .name = std::move(name),
                       .country = std::move(country),
                       .county = std::move(county),
                       .city = std::move(city)};
}

Read<std::vector<GeocodedPlace>> read_collection(const Json& value) {
  ZV_READ(m, json_strict::record(value, "FeatureCollection", {"type", "geocoding", "features"}));
  ZV_READ(type, string_member(m[0], "type"));
  (void)type;
  if (m[1] == nullptr) return std::unexpected(ReadError::missing("geocoding"));
  ZV_READ(geocoding, read_geocoding(*m[1]));
  (void)geocoding;
  if (m[2] == nullptr) return std::unexpected(ReadError::missing("features"));
  if (!m[2]->is_array()) return std::unexpected(ReadError::wrong_type("features", "a sequence", *m[2]));
  std::vector<GeocodedPlace> places;
  places.reserve(m[2]->size());
  for (const Json& feature : *m[2]) {
    ZV_READ(place, read_feature(feature));
    places.push_back(std::move(place));
  }
  return places;
}

Read<Address> read_address(const Json& value) {
  ZV_READ(m, json_strict::record(value, "Address", {"city", "town", "county", "country", "country_code"}));
  ZV_READ(city, optional_string_member(m[0], "city"));
  ZV_READ(town, optional_string_member(m[1], "town"));
  ZV_READ(county, optional_string_member(m[2], "county"));
  ZV_READ(country, string_member(m[3], "country"));
  ZV_READ(country_code, string_member(m[4], "country_code"));
  return Address{.country = std::move(country),
                 .country_code = std::move(country_code),
                 .city = city ? std::move(city) : std::move(town),
                 .county = std::move(county)};
}

#undef ZV_READ

}  // namespace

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

std::string search_url(const GeocodingClient& client, std::string_view query, std::string_view language_code) {
  auto url = fmt::format("{}/search?q={}&layer=address&format=geocodejson&accept-language={}&addressdetails=1",
                         client.base_url(), encode(query), encode(language_code));
  if (client.api_key()) fmt::format_to(std::back_inserter(url), "&api_key={}", *client.api_key());
  return url;
}

std::string reverse_url(const GeocodingClient& client, Coordinates coordinates, std::string_view language_code) {
  auto url = fmt::format("{}/reverse?lat={}&lon={}&format=json&accept-language={}", client.base_url(),
                         text::plain_decimal(coordinates.latitude), text::plain_decimal(coordinates.longitude),
                         encode(language_code));
  if (client.api_key()) fmt::format_to(std::back_inserter(url), "&api_key={}", *client.api_key());
  return url;
}

SearchResult read_feature_collection(std::string_view body) {
  auto json = json_strict::parse(body);
  if (!json) return std::unexpected(GeocodeError::FailToParseJson);
  auto places = read_collection(*json);
  if (!places) return std::unexpected(GeocodeError::FailToParseJson);
  return std::move(*places);
}

ReverseResult read_reverse_answer(std::string_view body) {
  auto json = json_strict::parse(body);
  if (!json) return std::unexpected(GeocodeError::FailToParseJson);
  static const Json kNull;
  const Json* address = &kNull;
  if (json->is_object()) {
    if (auto it = json->find("address"); it != json->end()) address = &*it;
  }
  auto read = read_address(*address);
  if (!read) {
    log::debug(kTarget, "Failed to convert response to address: {}", read.error().text());
    return std::unexpected(GeocodeError::FailToParseJson);
  }
  return std::move(*read);
}

boost::asio::awaitable<SearchResult> nominatim_search(const GeocodingClient& client, std::string query,
                                                      std::string language_code) {
  auto body = co_await fetch(client, search_url(client, query, language_code));
  if (!body) co_return std::unexpected(body.error());
  co_return read_feature_collection(*body);
}

boost::asio::awaitable<ReverseResult> nominatim_reverse(const GeocodingClient& client, Coordinates coordinates,
                                                        std::string language_code) {
  log::debug(kTarget, "Coordinates: Coordinates {{ latitude: {}, longitude: {} }}", coordinates.latitude,
             coordinates.longitude);
  auto body = co_await fetch(client, reverse_url(client, coordinates, language_code));
  if (!body) co_return std::unexpected(body.error());
  co_return read_reverse_answer(*body);
}

}  // namespace zv::add_offer
