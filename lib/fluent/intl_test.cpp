/*
 * Pins what LocaleFormats returns for the site's locales: plural categories over a range of
 * counts, the effect of written fraction digits, and number texts with their separators and
 * rounding. The inputs fall on both sides of 1000, so the precomputed tables and the ICU path are
 * both exercised.
 */
#include "lib/fluent/intl.hpp"

#include <gtest/gtest.h>

namespace zv::fluent {
namespace {

// fraction is the count of written fraction digits, so the same value can land in different
// categories.
std::string plural_of(const LocaleFormats& f, double v, std::uint8_t fraction = 0) {
  return std::string(plural_category_name(f.plural({v, fraction})));
}

// CLDR cardinal categories as ICU gives them, for the counts the site passes.
TEST(FluentIntl, PluralCategoriesOfTheFiveLocales) {
  // Columns of the table below follow this order. The last count is too large for the precomputed
  // categories, and there Spanish and Portuguese give "many".
  const std::vector<double> counts = {0, 1, 2, 3, 4, 5, 11, 12, 14, 21, 22, 25, 101, 111, 1000000};
  const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"en", {"other", "one", "other", "other", "other", "other", "other", "other", "other", "other", "other",
              "other", "other", "other", "other"}},
      {"es", {"other", "one", "other", "other", "other", "other", "other", "other", "other", "other", "other",
              "other", "other", "other", "many"}},
      {"pt", {"one", "one", "other", "other", "other", "other", "other", "other", "other", "other", "other",
              "other", "other", "other", "many"}},
      {"ru", {"many", "one", "few", "few", "few", "many", "many", "many", "many", "one", "few", "many", "one",
              "many", "many"}},
      {"uk", {"many", "one", "few", "few", "few", "many", "many", "many", "many", "one", "few", "many", "one",
              "many", "many"}},
  };
  for (const auto& [locale, expected] : table) {
    LocaleFormats f(*langid::parse(locale));
    for (std::size_t i = 0; i < counts.size(); ++i) {
      EXPECT_EQ(plural_of(f, counts[i]), expected[i]) << locale << " " << counts[i];
    }
  }
}

// Portuguese goes by the integer part, so 1.5 is "one"; Russian puts numbers with visible fraction
// digits in "other".
TEST(FluentIntl, FractionsCountTheirWrittenDigits) {
  LocaleFormats en(*langid::parse("en")), pt(*langid::parse("pt")), ru(*langid::parse("ru"));
  EXPECT_EQ(plural_of(en, 1.5, 1), "other");
  EXPECT_EQ(plural_of(pt, 1.5, 1), "one");
  EXPECT_EQ(plural_of(ru, 1.5, 1), "other");
  EXPECT_EQ(plural_of(en, 1.0, 1), "other");  // "1.0" shows a fraction digit
  EXPECT_EQ(plural_of(en, 1.0, 0), "one");
  EXPECT_EQ(plural_of(ru, 21.0, 0), "one");
}

struct NumberCase {
  std::string locale;
  double value;
  std::uint8_t fraction;
  std::string text;
};

// The reference formatter's Intl.NumberFormat defaults.
TEST(FluentIntl, NumbersFormatAsTheReferenceFormatter) {
  // Spanish leaves 1000 ungrouped but groups 10000. The no-break space literals are split in two
  // because a hex escape would otherwise take in the digits after it. 999 is the largest value for
  // the plain digit path, while -7 goes through ICU.
  const NumberCase cases[] = {
      {"en", 2, 0, "2"},
      {"en", 1000, 0, "1,000"},
      {"es", 1000, 0, "1000"},
      {"pt", 1000, 0, "1.000"},
      {"ru", 1000, 0, "1\xC2\xA0" "000"},
      {"en", 10000, 0, "10,000"},
      {"es", 10000, 0, "10.000"},
      {"ru", 10000, 0, "10\xC2\xA0" "000"},
      {"en", 1234567, 0, "1,234,567"},
      {"pt", 1234567, 0, "1.234.567"},
      {"ru", 1234567, 0, "1\xC2\xA0" "234\xC2\xA0" "567"},
      {"en", 2.5, 1, "2.5"},
      {"ru", 1.5, 1, "1,5"},
      {"en", 3.5, 3, "3.500"},
      {"en", 2.0005, 4, "2.0005"},
      {"en", 0.12345, 0, "0.123"},
      {"en", 0.0005, 0, "0.001"},  // half away from zero
      {"en", -7, 0, "-7"},
      {"uk", 999, 0, "999"},
  };
  for (const auto& c : cases) {
    LocaleFormats f(*langid::parse(c.locale));
    // Fresh for each case, since format_number appends to its output.
    std::string out;
    f.format_number({c.value, c.fraction}, out);
    EXPECT_EQ(out, c.text) << c.locale << " " << c.value;
  }
}

}  // namespace
}  // namespace zv::fluent
