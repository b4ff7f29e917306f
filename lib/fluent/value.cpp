/*
 * Reads strict decimal text into a number, and keeps named arguments in a vector searched from the
 * front, with each name held once.
 */
#include "lib/fluent/value.hpp"

#include <algorithm>
#include <charconv>

namespace zv::fluent {

// The form is checked by hand because from_chars() alone would also take "1e3" or "inf". A value
// out of a double's range gives nullopt as well.
std::optional<FluentNumber> parse_decimal(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  std::size_t int_start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == int_start) return std::nullopt;
  std::size_t fraction = 0;
  if (i < text.size() && text[i] == '.') {
    std::size_t frac_start = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    fraction = i - frac_start;
    if (fraction == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  FluentNumber n;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n.value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // More shown digits than a double holds would only print noise.
  n.fraction_digits = static_cast<std::uint8_t>(std::min<std::size_t>(fraction, 20));
  return n;
}

// A replaced value keeps its place and may change type.
void FluentArgs::set(std::string name, FluentValue value) {
  for (auto& [n, v] : items_) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  items_.emplace_back(std::move(name), std::move(value));
}

// The pointer refers into the vector, so a later set() that adds a name can invalidate it.
const FluentValue* FluentArgs::get(std::string_view name) const {
  for (const auto& [n, v] : items_)
    if (n == name) return &v;
  return nullptr;
}

}  // namespace zv::fluent
