#pragma once
// Locale data a bundle formats with: CLDR cardinal plural rules and the locale's default
// number format (grouping, separators, 0 to 3 fraction digits, at least the written ones,
// half away from zero), both from ICU.

#include "lib/fluent/value.hpp"
#include "lib/langid/langid.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zv::fluent {

enum class PluralCategory : std::uint8_t { Zero, One, Two, Few, Many, Other };
std::string_view plural_category_name(PluralCategory c);  // "zero", "one", ..., "other"

// Immutable after construction; safe to use from many threads at once.
class LocaleFormats {
 public:
  explicit LocaleFormats(const langid::LanguageIdentifier& locale);
  ~LocaleFormats();
  LocaleFormats(const LocaleFormats&) = delete;
  LocaleFormats& operator=(const LocaleFormats&) = delete;

  PluralCategory plural(const FluentNumber& n) const;
  void format_number(const FluentNumber& n, std::string& out) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::fluent
