#pragma once
// Strict reading of JSON text straight into typed records, with the texts of Rust's serde_json
// (outside services and stored documents are checked against those texts).
//
//   struct Item { std::string name; std::optional<double> score; std::vector<int> tags; };
//   constexpr auto json_record(json_reader::Of<Item>) {          // found by ADL, beside Item
//     return json_reader::record("Item", json_reader::field("name", &Item::name),
//                                json_reader::field("score", &Item::score),
//                                json_reader::defaulted("tags", &Item::tags));
//   }
//   std::expected<Item, json_reader::Error> item = json_reader::read<Item>(body);
//
// Records (json_record):
// - read from an object: keys match exactly; unknown members are skipped (their syntax is still
//   checked); a listed key given twice fails with "duplicate field `k`"; an absent member fails with
//   "missing field `k`" unless it is std::optional (absent or null leave it empty) or defaulted
//   (absent keeps the value of a default-constructed record; null is refused);
// - or from an array of the members' values in declaration order; too few fail with
//   "invalid length N, expected struct X with M elements" (defaulted members may be left off the
//   end), too many with "trailing characters".
// Enumerations (json_enum): unit(name, value) from a string or from {"name": null};
//   newtype<C>(name, make) from {"name": content}, content read as C and turned into the value by
//   make(C&&). Other names fail with "unknown variant `x`, expected one of `a`, `b`, `c`".
// Other types: bool, std::string (UTF-8 checked, escapes resolved), integers of any width (JSON
//   integers only; "invalid value: integer `300`, expected u8" out of range), double and float
//   (any JSON number), std::optional, std::vector, std::array (exact length),
//   std::map/std::unordered_map with string keys (a repeated key keeps its last value), RawValue.
// A value of the wrong JSON type fails with "invalid type: string \"x\", expected a boolean"
//   (the expected text of a record is "struct X").
//
// Error texts: data errors (the texts above) carry no position, as the documents that quote them
// give them; syntax errors ("expected `,` or `}`", "trailing characters", "EOF while parsing a
// value", ...) end with " at line L column C". Every error keeps its line and column.
// json_record and json_enum must be constexpr; a record type must be default-constructible.
// Reading stops at the first error; nesting deeper than 127 levels fails with "recursion limit
// exceeded" (skipped members have no such limit: they are skipped without recursion).

#include "lib/error/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zv::json_reader {

class Error final : public ErrorObject {
 public:
  enum class Category { Syntax, Data, Eof };
  Error(Category category, std::string message, std::size_t line, std::size_t column)
      : category_(category), message_(std::move(message)), line_(line), column_(column) {}
  Category category() const { return category_; }
  const std::string& message() const { return message_; }  // never with the position
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  std::string display() const override;  // data errors: the message; others add the position
  std::string debug() const override;    // Error("message", line: L, column: C)

 private:
  Category category_;
  std::string message_;
  std::size_t line_;
  std::size_t column_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Any JSON value, kept as its exact text.
struct RawValue {
  std::string text;
  bool operator==(const RawValue&) const = default;
};

// Tag type for the ADL hooks json_record(Of<T>) and json_enum(Of<T>).
template <typename T>
struct Of {};

enum class Presence { Required, Optional, Defaulted };

template <typename R, typename M>
struct Field {
  std::string_view key;
  M R::*member;
  Presence presence;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename R, typename M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member, IsOptional<M>::value ? Presence::Optional : Presence::Required};
}
template <typename R, typename M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member) {
  return {key, member, Presence::Defaulted};
}

template <typename... F>
struct RecordSpec {
  std::string_view name;
  std::tuple<F...> fields;
};
template <typename... F>
constexpr RecordSpec<F...> record(std::string_view name, F... fields) {
  return {name, std::tuple<F...>(fields...)};
}

template <typename T>
struct UnitVariant {
  std::string_view name;
  T value;
};
template <typename C, typename F>
struct NewtypeVariant {
  using Content = C;
  std::string_view name;
  F make;
};
template <typename T>
constexpr UnitVariant<T> unit(std::string_view name, T value) {
  return {name, value};
}
template <typename C, typename F>
constexpr NewtypeVariant<C, F> newtype(std::string_view name, F make) {
  return {name, make};
}

template <typename... V>
struct EnumSpec {
  std::string_view name;
  std::tuple<V...> variants;
};
template <typename... V>
constexpr EnumSpec<V...> enumeration(std::string_view name, V... variants) {
  return {name, std::tuple<V...>(variants...)};
}

// Shortest text that reads back to the same double. Json: serde_json's form (plain decimal for
// 1e-5 <= |v| < 1e16, else "1.5e-7"); Debug: Rust's debug form (plain for 1e-4 <= |v| < 1e16
// and zero). Whole values get ".0"; NaN and infinities are "NaN", "inf", "-inf".
enum class FloatStyle { Json, Debug };
std::string float_text(double value, FloatStyle style);

namespace detail {

template <typename T>
concept HasRecord = requires { json_record(Of<T>{}); };
template <typename T>
concept HasEnum = requires { json_enum(Of<T>{}); };

struct Number {
  enum Kind { U64, I64, F64 } kind = U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// The pull parser under the typed readers. Every bool-returning call that returns false has
// recorded the error; callers return false at once.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // Next non-space byte, or 0 at the end (end() tells them apart).
  char peek();
  bool at_end() const { return pos_ >= text_.size(); }
  void eat() { ++pos_; }

  bool fail_eof_value();
  bool invalid_type(std::string_view expected);
  bool invalid_type_found(std::string_view unexpected, std::string_view expected);
  bool invalid_value(std::string_view unexpected, std::string_view expected);
  bool invalid_length(std::size_t length, std::string_view expected);
  bool fail_data(std::string message);
  bool fail_syntax(std::string_view message);  // at the current byte
  bool fail_eof(std::string_view message);

  bool read_bool(bool& out);
  bool read_string(std::string& out);
  // The string at the cursor: a view into the text when it holds no escape, else into scratch.
  bool read_key(std::string_view& out, std::string& scratch);
  bool read_number(Number& out);
  bool read_null(std::string_view expected);  // exactly null, else invalid type
  bool skip_value();
  bool read_raw(RawValue& out);

  // Object and array walking. begin_* consume the opening bracket; next_* report whether another
  // member or element follows (consuming the comma, or the closing bracket when none follows).
  bool next_member(bool& first, bool& has);
  bool member_colon();
  bool next_element(bool& first, bool& has);
  bool end_array();  // after the last expected element: exactly "]" must follow
  bool end_object();  // the closing brace of an externally tagged value
  bool finish();  // only white space may follow the top-level value
  bool enter();   // one level deeper; "recursion limit exceeded" past 127
  void leave() { --depth_; }

  Error take_error() { return std::move(*error_); }

 private:
  bool fail(Error::Category category, std::string message);
  bool scan_string(std::string* out, std::string_view* view);
  bool skip_number();
  bool ident(std::string_view rest);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::optional<Error> error_;
};

template <typename T>
bool read_into(Parser& p, T& out);

std::string integer_name(bool is_signed, std::size_t bits);
std::string unknown_variant(std::string_view given, const std::string_view* names, std::size_t count);
std::string struct_length_text(std::string_view name, std::size_t fields);

template <std::integral T>
bool read_integer(Parser& p, T& out) {
  char c = p.peek();
  if (p.at_end()) return p.fail_eof_value();
  const std::string name = integer_name(std::is_signed_v<T>, sizeof(T) * 8);
  if (c != '-' && (c < '0' || c > '9')) return p.invalid_type(name);
  Number n;
  if (!p.read_number(n)) return false;
  if (n.kind == Number::F64) {
    return p.invalid_type_found("floating point `" + float_text(n.f, FloatStyle::Json) + "`", name);
  }
  if (n.kind == Number::U64) {
    if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return p.invalid_value("integer `" + std::to_string(n.u) + "`", name);
    }
    out = static_cast<T>(n.u);
    return true;
  }
  if constexpr (std::is_signed_v<T>) {
    if (n.i >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
      out = static_cast<T>(n.i);
      return true;
    }
  }
  return p.invalid_value("integer `" + std::to_string(n.i) + "`", name);
}

template <typename R, typename... F, std::size_t... I>
bool read_record_object(Parser& p, R& out, const RecordSpec<F...>& spec, std::index_sequence<I...>) {
  constexpr std::size_t kCount = sizeof...(F);
  std::array<bool, kCount> seen{};
  std::string scratch;
  bool first = true;
  for (;;) {
    bool has = false;
    if (!p.next_member(first, has)) return false;
    if (!has) break;
    std::string_view key;
    if (!p.read_key(key, scratch)) return false;
    std::size_t index = kCount;
    ((index == kCount && std::get<I>(spec.fields).key == key ? (index = I, true) : false), ...);
    if (!p.member_colon()) return false;
    if (index == kCount) {
      if (!p.skip_value()) return false;
      continue;
    }
    if (seen[index]) return p.fail_data("duplicate field `" + std::string(key) + "`");
    seen[index] = true;
    bool ok = true;
    ((I == index ? (ok = read_into(p, out.*(std::get<I>(spec.fields).member))) : false), ...);
    if (!ok) return false;
  }
  bool ok = true;
  ((ok && !seen[I] && std::get<I>(spec.fields).presence == Presence::Required
        ? (ok = p.fail_data("missing field `" + std::string(std::get<I>(spec.fields).key) + "`"))
        : false),
   ...);
  return ok;
}

template <typename R, typename... F, std::size_t... I>
bool read_record_array(Parser& p, R& out, const RecordSpec<F...>& spec, std::index_sequence<I...>) {
  bool first = true;
  bool ended = false;
  bool ok = true;
  auto one = [&](std::size_t index, auto& member, Presence presence) {
    if (!ended) {
      bool has = false;
      if (!p.next_element(first, has)) return false;
      if (has) return read_into(p, member);
      ended = true;
    }
    if (presence == Presence::Defaulted) return true;
    return p.invalid_length(index, struct_length_text(spec.name, sizeof...(F)));
  };
  ((ok = ok && one(I, out.*(std::get<I>(spec.fields).member), std::get<I>(spec.fields).presence)), ...);
  if (!ok) return false;
  return ended || p.end_array();
}

template <typename T>
bool read_record(Parser& p, T& out) {
  constexpr auto spec = json_record(Of<T>{});
  using Spec = std::remove_cvref_t<decltype(spec)>;
  constexpr std::size_t kCount = std::tuple_size_v<decltype(Spec::fields)>;
  char c = p.peek();
  if (c == '{') {
    p.eat();
    return read_record_object(p, out, spec, std::make_index_sequence<kCount>{});
  }
  if (c == '[') {
    p.eat();
    return read_record_array(p, out, spec, std::make_index_sequence<kCount>{});
  }
  if (p.at_end()) return p.fail_eof_value();
  return p.invalid_type("struct " + std::string(spec.name));
}

template <typename T, typename V>
bool variant_from_name(Parser& p, T& out, const V& variant) {
  if constexpr (requires { variant.value; }) {
    out = variant.value;
    return true;
  } else {
    return p.fail_data("invalid type: unit variant, expected newtype variant");
  }
}

template <typename T, typename V>
bool variant_content(Parser& p, T& out, const V& variant) {
  if constexpr (requires { variant.value; }) {
    if (!p.read_null("unit")) return false;
    out = variant.value;
    return true;
  } else {
    using Content = typename std::remove_cvref_t<decltype(variant)>::Content;
    Content content{};
    if (!read_into(p, content)) return false;
    out = variant.make(std::move(content));
    return true;
  }
}

template <typename T, typename... V, std::size_t... I>
bool read_enum_with(Parser& p, T& out, const EnumSpec<V...>& spec, std::index_sequence<I...>) {
  constexpr std::size_t kCount = sizeof...(V);
  const std::array<std::string_view, kCount> names{std::get<I>(spec.variants).name...};
  std::string scratch;
  std::string_view given;
  auto find = [&]() {
    for (std::size_t i = 0; i < kCount; ++i) {
      if (names[i] == given) return i;
    }
    return kCount;
  };
  char c = p.peek();
  if (c == '"') {
    if (!p.read_key(given, scratch)) return false;
    std::size_t index = find();
    if (index == kCount) return p.fail_data(unknown_variant(given, names.data(), kCount));
    bool ok = true;
    ((I == index ? (ok = variant_from_name(p, out, std::get<I>(spec.variants))) : false), ...);
    return ok;
  }
  if (c == '{') {
    p.eat();
    if (p.peek() != '"') return p.at_end() ? p.fail_eof("EOF while parsing a value") : p.invalid_type("variant identifier");
    if (!p.read_key(given, scratch)) return false;
    std::size_t index = find();
    if (index == kCount) return p.fail_data(unknown_variant(given, names.data(), kCount));
    if (!p.member_colon()) return false;
    bool ok = true;
    ((I == index ? (ok = variant_content(p, out, std::get<I>(spec.variants))) : false), ...);
    return ok && p.end_object();
  }
  if (p.at_end()) return p.fail_eof_value();
  return p.fail_syntax("expected value");
}

template <typename T>
bool read_enum(Parser& p, T& out) {
  constexpr auto spec = json_enum(Of<T>{});
  using Spec = std::remove_cvref_t<decltype(spec)>;
  return read_enum_with(p, out, spec, std::make_index_sequence<std::tuple_size_v<decltype(Spec::variants)>>{});
}

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsArray : std::false_type {};
template <typename T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};
template <typename V, typename H, typename E, typename A>
struct IsMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <typename T>
bool read_nested(Parser& p, T& out);

// Scalars directly; nested values under serde_json's depth limit, so that a recursive record
// cannot exhaust the stack on hostile input.
template <typename T>
bool read_into(Parser& p, T& out) {
  if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string> || std::is_same_v<T, RawValue> ||
                IsOptional<T>::value) {
    return read_nested(p, out);
  } else {
    if (!p.enter()) return false;
    const bool ok = read_nested(p, out);
    p.leave();
    return ok;
  }
}

template <typename T>
bool read_nested(Parser& p, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    return p.read_bool(out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return p.read_string(out);
  } else if constexpr (std::is_same_v<T, RawValue>) {
    return p.read_raw(out);
  } else if constexpr (std::is_integral_v<T>) {
    return read_integer(p, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    Number n;
    char c = p.peek();
    const char* name = sizeof(T) == 4 ? "f32" : "f64";
    if (c != '-' && (c < '0' || c > '9')) return p.at_end() ? p.fail_eof_value() : p.invalid_type(name);
    if (!p.read_number(n)) return false;
    out = static_cast<T>(n.kind == Number::U64 ? static_cast<double>(n.u)
                         : n.kind == Number::I64 ? static_cast<double>(n.i)
                                                 : n.f);
    return true;
  } else if constexpr (IsOptional<T>::value) {
    char c = p.peek();
    if (c == 'n') return p.read_null("option") && (out.reset(), true);
    out.emplace();
    return read_into(p, *out);
  } else if constexpr (IsVector<T>::value) {
    char c = p.peek();
    if (c != '[') return p.at_end() ? p.fail_eof_value() : p.invalid_type("a sequence");
    p.eat();
    out.clear();
    bool first = true;
    for (;;) {
      bool has = false;
      if (!p.next_element(first, has)) return false;
      if (!has) return true;
      if (!read_into(p, out.emplace_back())) return false;
    }
  } else if constexpr (IsArray<T>::value) {
    const std::string expected = "an array of length " + std::to_string(out.size());
    char c = p.peek();
    if (c != '[') return p.at_end() ? p.fail_eof_value() : p.invalid_type(expected);
    p.eat();
    bool first = true;
    for (std::size_t i = 0; i < out.size(); ++i) {
      bool has = false;
      if (!p.next_element(first, has)) return false;
      if (!has) return p.invalid_length(i, expected);
      if (!read_into(p, out[i])) return false;
    }
    return p.end_array();
  } else if constexpr (IsMap<T>::value) {
    char c = p.peek();
    if (c != '{') return p.at_end() ? p.fail_eof_value() : p.invalid_type("a map");
    p.eat();
    out.clear();
    bool first = true;
    for (;;) {
      bool has = false;
      if (!p.next_member(first, has)) return false;
      if (!has) return true;
      std::string key;
      if (!p.read_string(key) || !p.member_colon()) return false;
      typename T::mapped_type value{};
      if (!read_into(p, value)) return false;
      out.insert_or_assign(std::move(key), std::move(value));
    }
  } else if constexpr (HasRecord<T>) {
    return read_record(p, out);
  } else if constexpr (HasEnum<T>) {
    return read_enum(p, out);
  } else {
    static_assert(HasRecord<T>, "no JSON reader for this type: give it json_record or json_enum");
    return false;
  }
}

std::string value_text(const nlohmann::json& value);

}  // namespace detail

// Reads the whole text as a T; only white space may follow the value.
template <typename T>
Result<T> read(std::string_view text) {
  detail::Parser parser(text);
  T out{};
  if (!detail::read_into(parser, out) || !parser.finish()) return std::unexpected(parser.take_error());
  return out;
}

// Reads an already parsed value (its members were unique when it was parsed, so no duplicate
// can be found here).
template <typename T>
Result<T> read_value(const nlohmann::json& value) {
  return read<T>(detail::value_text(value));
}

}  // namespace zv::json_reader
