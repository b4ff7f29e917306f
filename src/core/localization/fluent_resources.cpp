/*
 * Finds one message file's text by a linear search of the embedded table; the first match wins.
 */
#include "src/core/localization/fluent_resources.hpp"

namespace zv::localization {

std::string_view fluent_resource(std::string_view locale, ResourceKind kind) {
  for (const auto& r : fluent_resources())
    if (r.locale == locale && r.kind == kind) return r.text;
  return {};
}

}  // namespace zv::localization
