/*
 * Divides the process's file descriptors between two servers after setting a reserve aside, and
 * raises the soft limit beforehand so that there is more to divide.
 */
#include "src/app/main/connection_limit.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace zv::app {

ConnectionLimit connection_limit(std::uint64_t setting, std::uint64_t descriptors, std::uint64_t reserved) {
  constexpr std::uint64_t kServers = 2;
  // Compared first because the subtraction is unsigned and would wrap. With 1024 descriptors and
  // 544 reserved, (1024 - 544) / 2 = 240 for each server.
  const std::uint64_t room = descriptors > reserved ? (descriptors - reserved) / kServers : 0;
  if (setting <= room) return {static_cast<std::size_t>(setting), false};
  // With no room left, each server still gets one connection, not zero.
  return {static_cast<std::size_t>(std::max<std::uint64_t>(room, 1)), true};
}

std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace zv::app
