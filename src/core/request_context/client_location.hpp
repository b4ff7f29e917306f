#pragma once
// The visitor's approximate place, from the IP-geolocation record of the client-IP header.

#include <memory>
#include <optional>
#include <string>

#include "lib/ip2location/database.hpp"
#include "src/core/page_url/location.hpp"

namespace zv::request_context {

struct ClientPlace {
  std::string country_code;
  std::string country_name;
  std::optional<std::string> region;  // absent when missing or "-"
  std::optional<std::string> city;    // absent when missing or "-"
  float longitude = 0;
  float latitude = 0;
  friend bool operator==(const ClientPlace&, const ClientPlace&) = default;
};

// Empty (no place) or located.
struct ClientLocation {
  std::optional<ClientPlace> place;
  bool located() const { return place.has_value(); }
  friend bool operator==(const ClientLocation&, const ClientLocation&) = default;
};
using ClientLocationPtr = std::shared_ptr<const ClientLocation>;

// Located only with a country other than "-" and both coordinates.
ClientLocation client_location_from_record(const std::optional<ip2location::RecordView>& record);

// The whole header value as one address literal, nothing trimmed; anything else is empty.
ClientLocation locate_client(const ip2location::Database& database, std::string_view header_value);

// The wizard's Location of a place: country name, region, city and coordinates; the short
// country code is not carried.
page_url::Location location_from_client_location(const ClientPlace& place);

}  // namespace zv::request_context
