#pragma once
// Values a pattern formats: numbers keep how many fraction digits they were written with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zv::fluent {

struct FluentNumber {
  double value = 0;
  std::uint8_t fraction_digits = 0;  // shown at least, and counted by plural rules
  bool operator==(const FluentNumber&) const = default;
};

// "-12", "3.50": an optional minus, digits, optionally a dot and digits. Nothing else
// (no blanks, exponents or signs other than "-"), so " 3" stays text.
std::optional<FluentNumber> parse_decimal(std::string_view text);

using FluentValue = std::variant<std::string, FluentNumber>;

// Named arguments; setting a name again replaces its value.
class FluentArgs {
 public:
  void set(std::string name, FluentValue value);
  const FluentValue* get(std::string_view name) const;
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }

 private:
  std::vector<std::pair<std::string, FluentValue>> items_;
};

}  // namespace zv::fluent
