#pragma once
// A bound parameter: a borrowed value that encodes itself in the binary form of the
// placeholder's type as the server reported it when the statement was prepared.

#include "src/db/types.hpp"

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace zv::db {

class Param {
 public:
  struct Null {};
  struct JsonValue { const Json* value; };
  struct JsonText { std::string_view text; };  // already serialized JSON
  using Value = std::variant<Null, std::string_view, Uuid, bool, std::int64_t, double, Timestamp, JsonValue,
                             JsonText, std::span<const Uuid>, std::span<const std::int64_t>>;

  Param(std::nullopt_t) : value_(Null{}) {}
  Param(std::string_view v) : value_(v) {}
  Param(const std::string& v) : value_(std::string_view(v)) {}
  Param(const char* v) : value_(std::string_view(v)) {}
  Param(const std::optional<std::string>& v) : value_(v ? Value(std::string_view(*v)) : Value(Null{})) {}
  Param(std::optional<std::string_view> v) : value_(v ? Value(*v) : Value(Null{})) {}
  Param(const Uuid& v) : value_(v) {}
  Param(const std::optional<Uuid>& v) : value_(v ? Value(*v) : Value(Null{})) {}
  Param(bool v) : value_(v) {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Param(I v) : value_(static_cast<std::int64_t>(v)) {}
  Param(double v) : value_(v) {}
  Param(Timestamp v) : value_(v) {}
  Param(const std::optional<Timestamp>& v) : value_(v ? Value(*v) : Value(Null{})) {}
  Param(std::span<const Uuid> v) : value_(v) {}
  Param(std::span<const std::int64_t> v) : value_(v) {}

  // JSON is explicit: Json converts implicitly from nearly everything.
  static Param json(const Json& v) { return Param(Value(JsonValue{&v})); }
  static Param json(const std::optional<Json>& v) { return v ? json(*v) : Param(std::nullopt); }
  static Param json_text(std::string_view text) { return Param(Value(JsonText{text})); }

  const Value& value() const { return value_; }
  bool is_null() const { return std::holds_alternative<Null>(value_); }

 private:
  explicit Param(Value v) : value_(std::move(v)) {}
  Value value_;
};

using Params = std::span<const Param>;

}  // namespace zv::db
