/*
 * Checks that a count of seconds or minutes is kept up to one day and cut to a day beyond that,
 * including counts too large for a signed value.
 */
#include "lib/duration/duration.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace std::chrono;
using zv::duration::capped;
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

TEST(CappedDuration, CountsUpToADayAreKeptLargerOnesAreADay) {
  EXPECT_EQ(capped<seconds>(0), seconds(0));
  EXPECT_EQ(capped<seconds>(15), seconds(15));
  EXPECT_EQ(capped<seconds>(86'400), hours(24));
  EXPECT_EQ(capped<seconds>(86'401), hours(24));
  EXPECT_EQ(capped<seconds>(kMax), hours(24));  // not -1 s
  EXPECT_EQ(capped<minutes>(120), minutes(120));
  // The cap is counted in the unit asked for, here 1440 minutes.
  EXPECT_EQ(capped<minutes>(std::numeric_limits<std::uint32_t>::max()), hours(24));
  EXPECT_EQ(capped<minutes>(kMax), hours(24));
}

}  // namespace
