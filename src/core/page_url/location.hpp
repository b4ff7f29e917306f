#pragma once
// The visitor's place as the classic wizard carries it in URLs: a compact JSON object,
// base64url-encoded into the "location" query pair, and the slugged path that goes with it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/core/page_url/page_url.hpp"

namespace zv::page_url {

// Longitude first, as written in the JSON.
struct Coordinates {
  float longitude = 0;
  float latitude = 0;
  friend bool operator==(const Coordinates&, const Coordinates&) = default;
};

struct Location {
  std::string country;
  std::optional<std::string> city;
  std::optional<std::string> region;
  Coordinates coordinates;
  friend bool operator==(const Location&, const Location&) = default;
};

inline constexpr std::string_view kAddOfferPage = "add-offer.html";

// A location page route: its prefix and the prefix followed by the page name.
struct LocationRoutePattern {
  std::string_view prefix;
  std::string pattern;
};
// "/{lang}/{country}/{region}/{city}/", "/{lang}/{country}/city/{city}/" and
// "/{lang}/{country}/region/{region}/", each followed by "add-offer.html", in this order; built
// on first use and shared by the GET and POST registrations.
const std::vector<LocationRoutePattern>& add_offer_route_patterns();

// {"country":..,"city":..,"region":..,"coordinates":{"longitude":..,"latitude":..}}, numbers in
// the shortest form that reads back as the same float, absent texts and non-finite numbers as
// null. None when a text is not valid UTF-8.
std::optional<std::string> location_to_json(const Location& location);
// base64url of the JSON, without padding: the value of the "location" query pair.
std::optional<std::string> location_to_query_value(const Location& location);
// The strict reverse: unpadded base64url, then strict JSON (an object with the four keys, or an
// array of the four values in key order; a key given twice fails). None on any failure.
std::optional<Location> location_from_query_value(std::string_view text);

// Full with both region and city, City or Region with one of them, none with neither.
std::optional<LocationPath> location_path_from_location(const Location& location,
                                                        std::string_view page);
// "/{lang}/{country}/.../add-offer.html?location=..."; none for an empty language code (logged),
// a place without region and city, or a location that cannot be written.
std::optional<std::string> add_offer_url_for_location(const Location& location,
                                                      std::string_view language_code);

// ("/{lang}/hobbies/{slug}/{base64url of the quoted id}.html", name); none for an empty name or
// one that gives an empty slug. hobby_id is the hyphenated UUID text.
std::optional<std::pair<std::string, std::string>> hobby_page_url(std::string_view hobby_id,
                                                                  std::string_view language_code,
                                                                  std::string_view name);

}  // namespace zv::page_url
