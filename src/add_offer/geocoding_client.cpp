/*
 * Asks a Nominatim server for places matching a text or for the address at a coordinate, and turns
 * its JSON into the program's own types. Both coroutines take the same path: build a URL from the
 * client's settings, fetch the body as UTF-8, then pass it to a reader that does no network work.
 * Failures travel as error values, from the fetch for transport, status and undecodable bodies,
 * and from the readers for JSON that does not fit. The record types in the unnamed namespace
 * describe the JSON that is expected.
 */
#include "src/add_offer/geocoding_client.hpp"

#include "lib/json_reader/json_reader.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "lib/utf8/utf8.hpp"

#include <fmt/format.h>
#include <unicode/ucnv.h>

#include <array>
#include <cstdint>

namespace zv::add_offer {

namespace {

constexpr std::string_view kTarget = "server::geocode::nominatim";

// The unreserved set of RFC 3986. The ranges are spelled out, so the result does not depend on the
// locale, and bytes of 0x80 and above are never in the set.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string encode(std::string_view text) { return text::percent_encode(text, unreserved); }

// The body in UTF-8, from the charset the Content-Type names (UTF-8 for none and for a name
// that is not a known charset); bytes that do not decode become U+FFFD.
std::optional<std::string> body_text(const http_client::Response& response) {
  std::string charset = "utf-8";
  if (auto type = response.header("content-type")) {
    // The offset is found in a lower-cased copy but used on the original, which works because
    // ASCII lowering keeps the length. From charset="ISO-8859-1"; x=y the steps below cut at the
    // semicolon, trim, and drop the quotes, leaving ISO-8859-1.
    auto at = text::ascii_lower(*type).find("charset=");
    if (at != std::string::npos) {
      auto value = type->substr(at + 8);
      // Without a semicolon find gives npos, and the whole rest is kept.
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
  if (U_FAILURE(status)) return utf8::repaired(response.body);
  // Room for a four-byte code point per input byte plus four spare, so a 10-byte body gets 44.
  // Output that did not fit would set a failure status and end as nullopt below.
  std::string out(response.body.size() * 4 + 4, '\0');
  // ICU calls do nothing when handed a failed status, and opening may leave a warning behind, so
  // the conversion starts from a fresh one.
  status = U_ZERO_ERROR;
  const int32_t written = ucnv_toAlgorithmic(UCNV_UTF8, from, out.data(), static_cast<int32_t>(out.size()),
                                             response.body.data(), static_cast<int32_t>(response.body.size()), &status);
  // Closed before the status is looked at, so the converter is released on both ways out.
  ucnv_close(from);
  if (U_FAILURE(status)) return std::nullopt;
  // Cuts off the zero bytes that the conversion did not use.
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Sends the GET and reads the body as text: RequestFailed for no answer or a status outside
// 200..299, EmptyResponse for a body that cannot be read.
boost::asio::awaitable<std::expected<std::string, GeocodeError>> fetch(const GeocodingClient& client, std::string url) {
  http_client::Request request{.method = "GET", .url = std::move(url), .headers = {{"User-Agent", client.user_agent()}}};
  auto answer = co_await client.http().send(std::move(request));
  // The missing answer is tested first because the status is read through it. A redirect status
  // that gets this far counts as a failure too.
  if (!answer || answer->status < 200 || answer->status > 299) co_return std::unexpected(GeocodeError::RequestFailed);
  auto text = body_text(*answer);
  if (!text) co_return std::unexpected(GeocodeError::EmptyResponse);
  co_return std::move(*text);
}

// The geocodejson answer, as far as it is read. Members that only have to be present keep
// their values here unused.
struct Geocoding {
  std::string version, attribution, licence, query;
};
// Ties the JSON member names to the struct's fields. A field added to the struct must be listed
// here as well to be read; the same goes for the other records below.
constexpr auto json_record(json_reader::Of<Geocoding>) {
  return json_reader::record("Geocoding", json_reader::field("version", &Geocoding::version),
                             json_reader::field("attribution", &Geocoding::attribution),
                             json_reader::field("licence", &Geocoding::licence),
                             json_reader::field("query", &Geocoding::query));
}

// Optional fields are those an answer may leave out. Only type, label, name, county and country
// are used later, by to_place.
struct GeocodeProperties {
  std::int64_t place_id = 0;
  std::string osm_type;
  std::int64_t osm_id = 0;
  std::string osm_key, osm_value, type, label, name;
  std::optional<std::string> county;
  std::string country;
  std::optional<std::string> country_code;
  // Held as raw JSON, so its inner shape is not tied to a struct.
  json_reader::RawValue admin;
  std::optional<std::string> district;
};
constexpr auto json_record(json_reader::Of<GeocodeProperties>) {
  using P = GeocodeProperties;
  using json_reader::field;
  return json_reader::record("GeocodeProperties", field("place_id", &P::place_id), field("osm_type", &P::osm_type),
                             field("osm_id", &P::osm_id), field("osm_key", &P::osm_key),
                             field("osm_value", &P::osm_value), field("type", &P::type), field("label", &P::label),
                             field("name", &P::name), field("county", &P::county), field("country", &P::country),
                             field("country_code", &P::country_code), field("admin", &P::admin),
                             field("district", &P::district));
}

// Exists only to mirror the nesting of the JSON, where the useful members sit in "geocoding"
// inside "properties".
struct Properties {
  GeocodeProperties geocoding;
};
constexpr auto json_record(json_reader::Of<Properties>) {
  return json_reader::record("Properties", json_reader::field("geocoding", &Properties::geocoding));
}

struct Geometry {
  std::string type;
  std::array<double, 2> coordinates{};  // longitude, latitude
};
constexpr auto json_record(json_reader::Of<Geometry>) {
  return json_reader::record("Geometry", json_reader::field("type", &Geometry::type),
                             json_reader::field("coordinates", &Geometry::coordinates));
}

struct Feature {
  std::string type;
  Properties properties;
  Geometry geometry;
};
constexpr auto json_record(json_reader::Of<Feature>) {
  return json_reader::record("Feature", json_reader::field("type", &Feature::type),
                             json_reader::field("properties", &Feature::properties),
                             json_reader::field("geometry", &Feature::geometry));
}

// The type strings here and in the nested records are read but not compared with an expected
// value.
struct FeatureCollection {
  std::string type;
  Geocoding geocoding;
  std::vector<Feature> features;
};
constexpr auto json_record(json_reader::Of<FeatureCollection>) {
  return json_reader::record("FeatureCollection", json_reader::field("type", &FeatureCollection::type),
                             json_reader::field("geocoding", &FeatureCollection::geocoding),
                             json_reader::field("features", &FeatureCollection::features));
}

// The reverse answer's "address", as read; a caller only sees the city or else the town.
struct AddressMembers {
  std::optional<std::string> city, town, county;
  std::string country, country_code;
};
constexpr auto json_record(json_reader::Of<AddressMembers>) {
  using A = AddressMembers;
  using json_reader::field;
  return json_reader::record("Address", field("city", &A::city), field("town", &A::town), field("county", &A::county),
                             field("country", &A::country), field("country_code", &A::country_code));
}

// Any JSON value; of an object only its "address" is kept.
struct ReverseEnvelope {
  // Kept as unparsed text, so that the address is read in a second step with an error of its own
  // to log.
  std::optional<json_reader::RawValue> address;
};
constexpr auto json_record(json_reader::Of<ReverseEnvelope>) {
  return json_reader::record("ReverseEnvelope", json_reader::field("address", &ReverseEnvelope::address));
}

GeocodedPlace to_place(Feature&& feature) {
  auto& p = feature.properties.geocoding;
  std::optional<std::string> city;
  // Copied, not moved, because the name is still needed for the result. A hit of type "city" named
  // Lviv gets Lviv as both name and city; for other types the city stays empty.
  if (p.type == "city") city = p.name;
  return GeocodedPlace{.label = std::move(p.label),
                       .longitude = feature.geometry.coordinates[0],
                       .latitude = feature.geometry.coordinates[1],
                       .name = std::move(p.name),
                       .country = std::move(p.country),
                       .county = std::move(p.county),
                       .city = std::move(city)};
}

// An object is read for its "address"; any other valid JSON value has none.
std::optional<std::string> address_text(std::string_view body) {
  // The first byte after JSON white space picks the path. {"address":{"city":"X"}} gives
  // {"city":"X"}, while [] gives the text null.
  const auto start = body.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos && body[start] == '{') {
    auto envelope = json_reader::read<ReverseEnvelope>(body);
    if (!envelope) return std::nullopt;
    return envelope->address ? std::move(envelope->address->text) : std::string("null");
  }
  // The value is not used, but it is still parsed so that malformed JSON is told apart from a
  // valid answer without an address.
  if (!json_reader::read<json_reader::RawValue>(body)) return std::nullopt;
  return std::string("null");
}

}  // namespace

http_client::Limits GeocodingClient::default_limits() {
  return http_client::Limits{.connect_timeout = std::chrono::seconds(10), .total_timeout = std::chrono::seconds(10)};
}

// Makes an HTTP client of its own with the default limits.
GeocodingClient::GeocodingClient(const config::MapscoConfig& settings)
    : base_url_(settings.base_url),
      user_agent_(settings.user_agent),
      api_key_(settings.api_key),
      http_(std::make_shared<const http_client::Client>(
          http_client::Client::Options{.limits = default_limits()})) {}

// Takes a ready HTTP client, possibly shared with others, and leaves its limits as they are.
GeocodingClient::GeocodingClient(std::string base_url, std::string user_agent, std::optional<std::string> api_key,
                                 std::shared_ptr<const http_client::Client> http)
    : base_url_(std::move(base_url)), user_agent_(std::move(user_agent)), api_key_(std::move(api_key)), http_(std::move(http)) {}

// The path is appended straight to the base URL, so a base ending in a slash would give a double
// one. Query and language are percent-encoded, which keeps an & in the search text from starting a
// new parameter.
std::string search_url(const GeocodingClient& client, std::string_view query, std::string_view language_code) {
  auto url = fmt::format("{}/search?q={}&layer=address&format=geocodejson&accept-language={}&addressdetails=1",
                         client.base_url(), encode(query), encode(language_code));
  if (client.api_key()) fmt::format_to(std::back_inserter(url), "&api_key={}", *client.api_key());
  return url;
}

// fmt's default form would write 0.00001 as 1e-05, so the coordinates go through plain_decimal.
// The format asked for is plain json, not geocodejson, which is why the answer has its own reader.
std::string reverse_url(const GeocodingClient& client, Coordinates coordinates, std::string_view language_code) {
  auto url = fmt::format("{}/reverse?lat={}&lon={}&format=json&accept-language={}", client.base_url(),
                         text::plain_decimal(coordinates.latitude), text::plain_decimal(coordinates.longitude),
                         encode(language_code));
  if (client.api_key()) fmt::format_to(std::back_inserter(url), "&api_key={}", *client.api_key());
  return url;
}

// An empty feature list is a success with no places. If the collection cannot be read, no partial
// list is returned.
SearchResult read_feature_collection(std::string_view body) {
  auto collection = json_reader::read<FeatureCollection>(body);
  if (!collection) return std::unexpected(GeocodeError::FailToParseJson);
  std::vector<GeocodedPlace> places;
  places.reserve(collection->features.size());
  // The loop variable is a non-const reference so that the strings can be moved out of the parsed
  // features.
  for (auto& feature : collection->features) places.push_back(to_place(std::move(feature)));
  return places;
}

ReverseResult read_reverse_answer(std::string_view body) {
  auto address = address_text(body);
  if (!address) return std::unexpected(GeocodeError::FailToParseJson);
  // Answers without an address arrive here as the text null, so they pass through the same read
  // and the same error handling as a real address.
  auto read = json_reader::read<AddressMembers>(*address);
  if (!read) {
    log::debug(kTarget, "Failed to convert response to address: {}", read.error().display());
    return std::unexpected(GeocodeError::FailToParseJson);
  }
  // The town stands in only when there is no city: {"town":"X"} gives city X, and with neither
  // member the city stays empty.
  return Address{.country = std::move(read->country),
                 .country_code = std::move(read->country_code),
                 .city = read->city ? std::move(read->city) : std::move(read->town),
                 .county = std::move(read->county)};
}

// The strings are taken by value because the coroutine starts only when awaited and may outlive
// the caller's temporaries. The client is held by reference and must live until the coroutine
// ends.
boost::asio::awaitable<SearchResult> nominatim_search(const GeocodingClient& client, std::string query,
                                                      std::string language_code) {
  auto body = co_await fetch(client, search_url(client, query, language_code));
  if (!body) co_return std::unexpected(body.error());
  co_return read_feature_collection(*body);
}

boost::asio::awaitable<ReverseResult> nominatim_reverse(const GeocodingClient& client, Coordinates coordinates,
                                                        std::string language_code) {
  // Doubled braces print as single ones, giving Coordinates { latitude: 49.8, longitude: 24.5 }.
  log::debug(kTarget, "Coordinates: Coordinates {{ latitude: {}, longitude: {} }}", coordinates.latitude,
             coordinates.longitude);
  auto body = co_await fetch(client, reverse_url(client, coordinates, language_code));
  // The fetch error is passed on unchanged, and the body is read only after a successful fetch.
  if (!body) co_return std::unexpected(body.error());
  co_return read_reverse_answer(*body);
}

}  // namespace zv::add_offer
