/*
 * Turns an instant into text by splitting it into whole seconds, a fraction, a calendar day and a
 * time of day, then joining these with the separator and suffix of the chosen form.
 */
#include "src/repositories/timestamp_text.hpp"

#include <fmt/format.h>

namespace zv::repo {

std::string format_timestamp(std::chrono::sys_time<std::chrono::nanoseconds> t, TimestampForm form) {
  // Rounding down, not toward zero, keeps the fraction non-negative before 1970: half a second
  // before the epoch becomes second -1 plus 500'000'000 ns, printed as 23:59:59.500.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto frac = (t - secs).count();
  std::string fraction;
  if (frac != 0) {
    // Zero padding keeps the place value: 5'000'000 ns gives 5 and is written ".005".
    if (frac % 1'000'000 == 0) fraction = fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0) fraction = fmt::format(".{:06}", frac / 1'000);
    else fraction = fmt::format(".{:09}", frac);
  }
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(secs - day);
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}{}{}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), form.separator,
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(), fraction, form.suffix);
}

}  // namespace zv::repo
