/*
 * Builds the texts of the repository error variants, which RepositoryError reaches through
 * std::visit. The display form is a fixed prefix plus the cause's own display text or the stored
 * message; the debug form adds the variant name and the raising location.
 */
#include "src/repositories/repository_error.hpp"

#include <fmt/format.h>

namespace zv::repo {

namespace variant {

// name comes from the concrete variant's kName, because this base is shared and does not know it.
// A null source prints as None.
std::string SourceVariant::debug_as(std::string_view name) const {
  return fmt::format("{} {{ source: {}, location: {} }}", name, source ? source->debug() : "None",
                     location_debug(location));
}

std::string MessageVariant::debug_as(std::string_view name) const {
  return fmt::format("{} {{ message: {}, location: {} }}", name, quote_debug(message), location_debug(location));
}

std::string H3ErrorInvalidCoordinateRange::debug_as(std::string_view name) const {
  return fmt::format("{} {{ location: {} }}", name, location_debug(location));
}

namespace {
// Without a source the prefix stands alone, for example "Decode error: ".
std::string with_source(std::string_view prefix, const ErrorPtr& source) {
  return fmt::format("{}{}", prefix, source ? source->display() : std::string());
}
}  // namespace

std::string DatabaseError::display() const { return with_source("Database error: ", source); }
std::string DatabasePoolError::display() const { return with_source("Database pool error: ", source); }
std::string DecodeError::display() const { return with_source("Decode error: ", source); }
std::string SerializationError::display() const { return with_source("Serialization error: ", source); }
// Same prefix as SerializationError, and kName matches too; only the debug form differs, showing
// message instead of source.
std::string SerializationMessage::display() const { return "Serialization error: " + message; }
std::string InvalidUserHobbyTag::display() const { return "Invalid user hobby tag: " + message; }
std::string H3ErrorInvalidLatLng::display() const { return with_source("H3 error: ", source); }
std::string H3ErrorInvalidCoordinateRange::display() const {
  return "Invalid coordinates: latitude must be in [-90, 90], longitude must be in [-180, 180]";
}
std::string UuidParseError::display() const { return with_source("UUID parse error: ", source); }

}  // namespace variant

ErrorPtr text_error(std::string name, std::string text) { return make_error(std::move(name), std::move(text)); }

}  // namespace zv::repo
