/*
 * Wraps ICU's plural rules and number formatter for one locale. The constructor does the costly
 * work: it builds the rules, formatters for 0 to 3 fraction digits, and a table of plural
 * categories for the integers below kSmallInts. plural() and format_number() try the small integer
 * path first and go to ICU for the rest.
 */
#include "lib/fluent/intl.hpp"

#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/plurrule.h>

#include <array>
#include <cmath>
#include <optional>
#include <stdexcept>

namespace zv::fluent {
namespace {

namespace un = icu::number;

constexpr int kSmallInts = 1000;  // counts below this are formatted and classified from tables

PluralCategory category_from_keyword(const icu::UnicodeString& k) {
  if (k == u"one") return PluralCategory::One;
  if (k == u"few") return PluralCategory::Few;
  if (k == u"many") return PluralCategory::Many;
  if (k == u"two") return PluralCategory::Two;
  if (k == u"zero") return PluralCategory::Zero;
  // Takes "other" and any keyword not listed above.
  return PluralCategory::Other;
}

// Gives the table index for whole numbers 0 to 999 written without fraction digits. 1.0 with one
// digit is left out because its plural category can differ from that of 1. The negated comparison
// also turns away NaN, and the range test comes before the cast to int.
std::optional<int> small_int(const FluentNumber& n) {
  if (n.fraction_digits != 0 || !(n.value >= 0) || n.value >= kSmallInts) return std::nullopt;
  double whole = std::floor(n.value);
  if (whole != n.value) return std::nullopt;
  return static_cast<int>(whole);
}

}  // namespace

std::string_view plural_category_name(PluralCategory c) {
  switch (c) {
    case PluralCategory::Zero: return "zero";
    case PluralCategory::One: return "one";
    case PluralCategory::Two: return "two";
    case PluralCategory::Few: return "few";
    case PluralCategory::Many: return "many";
    case PluralCategory::Other: break;
  }
  return "other";
}

struct LocaleFormats::Impl {
  icu::Locale locale;
  std::unique_ptr<icu::PluralRules> rules;
  std::array<std::optional<un::LocalizedNumberFormatter>, 4> by_fraction;  // 0..3 written digits
  std::array<PluralCategory, kSmallInts> small_plural{};
  bool ascii_digits = false;  // small integers print as their plain digits

  // At least the written digits, at most three unless more were written: 0.12345 with 0 gives
  // "0.123", 2.0005 with 4 keeps all four. Reads locale, which must be set first.
  un::LocalizedNumberFormatter formatter(int min_fraction) const {
    return un::NumberFormatter::withLocale(locale)
        .precision(un::Precision::minMaxFraction(min_fraction, std::max(min_fraction, 3)))
        .roundingMode(UNUM_ROUND_HALFUP);
  }

  un::FormattedNumber formatted(const FluentNumber& n, UErrorCode& status) const {
    // Four or more written digits have no stored formatter, so one is built for the call.
    if (n.fraction_digits < by_fraction.size()) return by_fraction[n.fraction_digits]->formatDouble(n.value, status);
    return formatter(n.fraction_digits).formatDouble(n.value, status);
  }
};

LocaleFormats::LocaleFormats(const langid::LanguageIdentifier& locale) : impl_(std::make_unique<Impl>()) {
  impl_->locale = icu::Locale(locale.to_string().c_str());
  UErrorCode status = U_ZERO_ERROR;
  impl_->rules.reset(icu::PluralRules::forLocale(impl_->locale, UPLURAL_TYPE_CARDINAL, status));
  if (U_FAILURE(status) || !impl_->rules) throw std::runtime_error("no plural rules for " + locale.to_string());
  for (int i = 0; i < static_cast<int>(impl_->by_fraction.size()); ++i) impl_->by_fraction[i] = impl_->formatter(i);

  // Assumes plain digits until one of 0 to 9 formats differently, as in a locale with its own
  // numerals. A failed probe also turns the shortcut off, leaving such numbers to ICU.
  impl_->ascii_digits = true;
  for (int i = 0; i < kSmallInts; ++i) {
    impl_->small_plural[i] = category_from_keyword(impl_->rules->select(static_cast<int32_t>(i)));
    if (i < 10) {
      std::string digit;
      UErrorCode s = U_ZERO_ERROR;
      impl_->by_fraction[0]->formatInt(i, s).toString(s).toUTF8String(digit);
      if (U_FAILURE(s) || digit != std::string(1, static_cast<char>('0' + i))) impl_->ascii_digits = false;
    }
  }
}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
LocaleFormats::~LocaleFormats() = default;

PluralCategory LocaleFormats::plural(const FluentNumber& n) const {
  if (auto i = small_int(n)) return impl_->small_plural[*i];
  UErrorCode status = U_ZERO_ERROR;
  auto f = impl_->formatted(n, status);
  if (U_FAILURE(status)) return PluralCategory::Other;
  // Selects from the formatted number, not the bare double, so that visible fraction digits count:
  // 1.0 with one digit is "other" in English.
  icu::UnicodeString keyword = impl_->rules->select(f, status);
  return U_FAILURE(status) ? PluralCategory::Other : category_from_keyword(keyword);
}

void LocaleFormats::format_number(const FluentNumber& n, std::string& out) const {
  // Below 1000 no locale groups digits, so plain digits are the locale's own form.
  if (auto i = small_int(n); i && impl_->ascii_digits) {
    // Holds up to three digits, last one first: 305 is stored as 5, 0, 3 and then appended
    // backwards. The do-while makes 0 print one digit.
    char buf[4];
    int len = 0, v = *i;
    do {
      buf[len++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (len) out += buf[--len];
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  auto f = impl_->formatted(n, status);
  icu::UnicodeString text = f.toString(status);
  if (U_FAILURE(status)) {
    out += "NaN";
    return;
  }
  text.toUTF8String(out);
}

}  // namespace zv::fluent
