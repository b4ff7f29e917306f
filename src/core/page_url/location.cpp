/*
 * Turns a place into the pieces of a page URL and reads it back. Writing goes from hand-built JSON
 * to base64url, and reading undoes the two steps in reverse through the json_record descriptions.
 * The add-offer link joins that encoded value with a slugged path whose form depends on which of
 * region and city are present. Failures come back as nullopt, so a caller gets either a whole
 * result or none. The functions share no mutable state; the route list is built once and then only
 * read.
 */
#include "src/core/page_url/location.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/json_reader/json_reader.hpp"
#include "lib/log/log.hpp"
#include "lib/base64url/base64url.hpp"
#include "src/core/page_url/slug.hpp"

namespace zv::page_url {

namespace {

using Json = nlohmann::json;

// The JSON library refuses a text that is not UTF-8; that is the one way writing fails.
bool append_string(std::string& out, std::string_view text) {
  // dump() adds the quotes and escapes, and it runs before the append, so on failure out keeps
  // what it held.
  try {
    out += Json(std::string(text)).dump();
    return true;
  } catch (const Json::type_error&) {
    return false;
  }
}

bool append_optional(std::string& out, const std::optional<std::string>& text) {
  if (!text) {
    out += "null";
    return true;
  }
  return append_string(out, *text);
}

void append_number(std::string& out, float value) {
  // JSON has no notation for NaN or infinity, and fmt would print them as bare words that no JSON
  // parser accepts.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // fmt writes a float in its shortest round-trip form.
  fmt::format_to(std::back_inserter(out), "{}", value);
}

}  // namespace

// Field order matters here: an array is read by position, so [-3.7,40] means longitude -3.7 and
// latitude 40.
constexpr auto json_record(json_reader::Of<Coordinates>) {
  return json_reader::record("Coordinates", json_reader::field("longitude", &Coordinates::longitude),
                             json_reader::field("latitude", &Coordinates::latitude));
}

constexpr auto json_record(json_reader::Of<Location>) {
  return json_reader::record("Location", json_reader::field("country", &Location::country),
                             json_reader::field("city", &Location::city), json_reader::field("region", &Location::region),
                             json_reader::field("coordinates", &Location::coordinates));
}

const std::vector<LocationRoutePattern>& add_offer_route_patterns() {
  // The static is initialized once even when threads race for the first call. The prefix views
  // stay valid because they point at string literals, while each pattern owns its joined text.
  static const std::vector<LocationRoutePattern> patterns = [] {
    std::vector<LocationRoutePattern> list;
    for (std::string_view prefix :
         {"/{lang}/{country}/{region}/{city}/", "/{lang}/{country}/city/{city}/", "/{lang}/{country}/region/{region}/"})
      list.push_back({prefix, std::string(prefix) + std::string(kAddOfferPage)});
    return list;
  }();
  return patterns;
}

// The keys are written as literals, so they must stay in step with the names in json_record, or
// location_from_query_value could no longer read this output. A failed append abandons the partly
// written text.
std::optional<std::string> location_to_json(const Location& location) {
  std::string out;
  out.reserve(128);
  out += "{\"country\":";
  if (!append_string(out, location.country)) return std::nullopt;
  out += ",\"city\":";
  if (!append_optional(out, location.city)) return std::nullopt;
  out += ",\"region\":";
  if (!append_optional(out, location.region)) return std::nullopt;
  out += ",\"coordinates\":{\"longitude\":";
  append_number(out, location.coordinates.longitude);
  out += ",\"latitude\":";
  append_number(out, location.coordinates.latitude);
  out += "}}";
  return out;
}

std::optional<std::string> location_to_query_value(const Location& location) {
  auto json = location_to_json(location);
  if (!json) return std::nullopt;
  return base64url::encode(*json);
}

std::optional<Location> location_from_query_value(std::string_view text) {
  auto bytes = base64url::decode(text);
  if (!bytes) return std::nullopt;
  auto location = json_reader::read<Location>(*bytes);
  if (!location) return std::nullopt;
  return std::move(*location);
}

std::optional<LocationPath> location_path_from_location(const Location& location,
                                                        std::string_view page) {
  std::string country = slugify(location.country);
  std::string page_text(page);
  // Both are tested first, since a place with region and city would also satisfy either single
  // test below and lose a segment. Country and page are moved in just one branch, as each branch
  // returns.
  if (location.region && location.city)
    return LocationPath{LocationPath::Full{std::move(country), slugify(*location.region),
                                           slugify(*location.city), std::move(page_text)}};
  if (location.city)
    return LocationPath{
        LocationPath::City{std::move(country), slugify(*location.city), std::move(page_text)}};
  if (location.region)
    return LocationPath{LocationPath::Region{std::move(country), slugify(*location.region),
                                             std::move(page_text)}};
  return std::nullopt;
}

std::optional<std::string> add_offer_url_for_location(const Location& location,
                                                      std::string_view language_code) {
  if (language_code.empty()) {
    log::error("server::add_offer::route_helpers", "language_code is empty. Should never happen");
    return std::nullopt;
  }
  auto value = location_to_query_value(location);
  if (!value) return std::nullopt;
  // The same page constant ends the route patterns, which keeps the links built here matching the
  // registered routes.
  auto path = location_path_from_location(location, kAddOfferPage);
  if (!path) return std::nullopt;
  PageUrl url{.query = {{"location", std::move(*value)}},
              .language = std::string(language_code),
              .location_path = std::move(*path)};
  return page_url_to_string(url);
}

std::optional<std::pair<std::string, std::string>> hobby_page_url(std::string_view hobby_id,
                                                                  std::string_view language_code,
                                                                  std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::string slug = slugify(name);
  // A name can be non-empty and still leave nothing after slugging; the path would then have an
  // empty segment.
  if (slug.empty()) return std::nullopt;
  std::string id(hobby_id);
  // Lowercasing ASCII letters gives an id the same URL whichever case it arrives in: "0F8F" and
  // "0f8f" encode alike.
  for (char& c : id)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The quotes are part of the encoded bytes, so decoding yields the id as a JSON string, not bare
  // text.
  const std::string encoded_id = base64url::encode("\"" + id + "\"");
  return std::pair(fmt::format("/{}/hobbies/{}/{}.html", language_code, slug, encoded_id),
                   std::string(name));
}

}  // namespace zv::page_url
