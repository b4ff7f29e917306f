#pragma once
// Value types the database layer reads and writes.

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zv::db {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Accepts the hyphenated form, 32 plain hex digits, and the hyphenated form as "{...}" or
  // "urn:uuid:..."; hex digits of either case, nothing trimmed. The error
  // text says what is wrong and where.
  static std::expected<Uuid, std::string> parse(std::string_view text);
  // A random (version 4) UUID from the system's random source.
  static Uuid new_v4();
  // A name-based (version 5, SHA-1) UUID: the same namespace and name bytes give the same id.
  static Uuid new_v5(const Uuid& name_space, std::string_view name);
  // 6ba7b812-9dad-11d1-80b4-00c04fd430c8.
  static Uuid oid_namespace();
  // Lower-case hyphenated form.
  std::string to_string() const;
  bool is_nil() const;

  auto operator<=>(const Uuid&) const = default;
};

// timestamptz: an instant, microsecond precision, read back in UTC.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;
inline Timestamp now_timestamp() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

using Json = nlohmann::json;

}  // namespace zv::db

template <>
struct std::hash<zv::db::Uuid> {
  std::size_t operator()(const zv::db::Uuid& u) const noexcept {
    std::size_t h = 0;
    for (auto b : u.bytes) h = h * 131 + b;
    return h;
  }
};
