#pragma once
// Durations from configured counts of seconds or minutes.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace zv::duration {

// The longest duration a setting gives: a larger count is taken as a day, so that no
// configured number overflows the clock arithmetic done with it (a deadline, an expiry).
inline constexpr std::chrono::hours kLongest{24};

// `count` units, a day at most.
template <typename Unit>
constexpr Unit capped(std::uint64_t count) {
  constexpr auto most = static_cast<std::uint64_t>(std::chrono::duration_cast<Unit>(kLongest).count());
  return Unit(static_cast<typename Unit::rep>(std::min(count, most)));
}

}  // namespace zv::duration
