/*
 * Turns a geolocation record into the visitor's place, or into an empty result when the record is
 * too poor to use. A header value goes through the database lookup, the record is checked and
 * copied into owned strings, and the place can then be reshaped for the wizard.
 */
#include "src/core/request_context/client_location.hpp"

namespace zv::request_context {

namespace {

std::optional<std::string> known_text(const std::optional<std::string_view>& text) {
  // The database writes "-" for an unknown name; both that and a missing field become absent.
  if (!text || *text == "-") return std::nullopt;
  return std::string(*text);
}

}  // namespace

ClientLocation client_location_from_record(const std::optional<ip2location::RecordView>& record) {
  // The record is tested first because the other checks read through it. Coordinates are tested
  // for presence, so a latitude of 0 still counts.
  if (!record || record->country_short == "-" || !record->latitude || !record->longitude)
    return {};
  return ClientLocation{ClientPlace{.country_code = std::string(record->country_short),
                                    .country_name = std::string(record->country_long),
                                    .region = known_text(record->region),
                                    .city = known_text(record->city),
                                    .longitude = *record->longitude,
                                    .latitude = *record->latitude}};
}

ClientLocation locate_client(const ip2location::Database& database, std::string_view header_value) {
  return client_location_from_record(database.lookup(header_value));
}

page_url::Location location_from_client_location(const ClientPlace& place) {
  return page_url::Location{
      .country = place.country_name,
      .city = place.city,
      .region = place.region,
      .coordinates = {.longitude = place.longitude, .latitude = place.latitude}};
}

}  // namespace zv::request_context
