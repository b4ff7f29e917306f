/*
 * Checks which texts count as decimal numbers and that setting an argument twice replaces it.
 */
#include "lib/fluent/value.hpp"

#include <gtest/gtest.h>

namespace zv::fluent {
namespace {

// Equality covers the fraction digits too, so "3.50" must give 3.5 with 2 digits, not just the
// same value. The leading zeros of "007" leave no trace.
TEST(FluentValue, DecimalTextBecomesANumberKeepingItsFractionDigits) {
  const std::pair<std::string, std::optional<FluentNumber>> cases[] = {
      {"3", FluentNumber{3, 0}},       {"-12", FluentNumber{-12, 0}}, {"3.50", FluentNumber{3.5, 2}},
      {"007", FluentNumber{7, 0}},     {" 3", std::nullopt},          {"3 ", std::nullopt},
      {"+3", std::nullopt},            {"3.", std::nullopt},          {".5", std::nullopt},
      {"1e3", std::nullopt},           {"", std::nullopt},            {"-", std::nullopt},
      {"0x10", std::nullopt},          {"inf", std::nullopt},         {"3,5", std::nullopt},
  };
  for (const auto& [text, number] : cases) EXPECT_EQ(parse_decimal(text), number) << '"' << text << '"';
}

TEST(FluentValue, ArgumentsKeepTheLastValueOfAName) {
  FluentArgs args;
  args.set("count", FluentNumber{5, 0});
  args.set("name", std::string("x"));
  args.set("count", std::string("2"));
  // Three calls but two names, so the second "count" must not add an item.
  EXPECT_EQ(args.size(), 2u);
  // The number became a string: the type is replaced along with the value, and "2" is not parsed.
  EXPECT_EQ(*args.get("count"), FluentValue(std::string("2")));
  EXPECT_EQ(args.get("other"), nullptr);
}

}  // namespace
}  // namespace zv::fluent
