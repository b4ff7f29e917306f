#pragma once
// UTC instants as text: date, separator, time with the sub-second part only when it is not zero
// (3, 6 or 9 digits, the fewest that hold it exactly), then a suffix.

#include <chrono>
#include <string>
#include <string_view>

namespace zv::repo {

struct TimestampForm {
  std::string_view separator;  // between date and time
  std::string_view suffix;     // after the time
};
inline constexpr TimestampForm kRfc3339Utc{"T", "Z"};          // 2025-03-01T08:05:09.120Z
inline constexpr TimestampForm kLogUtc{" ", " +00:00"};        // 2025-03-01 08:05:09.120 +00:00

std::string format_timestamp(std::chrono::sys_time<std::chrono::nanoseconds> t, TimestampForm form);

}  // namespace zv::repo
