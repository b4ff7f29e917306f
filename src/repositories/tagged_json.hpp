#pragma once
// Pieces of the wizard's JSON forms shared by the session document and the job payload: a
// choice written externally tagged (one member named by the variant) and an optional text
// written as null when empty.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace zv::tagged_json {

template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

inline nlohmann::json variant_object(const char* name, nlohmann::json content) {
  nlohmann::json out = nlohmann::json::object();
  out[name] = std::move(content);
  return out;
}

inline nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace zv::tagged_json
