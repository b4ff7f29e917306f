#pragma once
// Whether a JSON value can be written as text. nlohmann throws on texts that are not UTF-8,
// and the driver writes parameters with that same call, so check before binding.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace zv::repo {

// The writer's error text, or nothing when the value writes.
inline std::optional<std::string> json_write_error(const nlohmann::json& value) {
  try {
    (void)value.dump();
    return std::nullopt;
  } catch (const nlohmann::json::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace zv::repo
