#include "src/app/main/connection_limit.hpp"

#include <gtest/gtest.h>

namespace zv::app {
namespace {

TEST(ConnectionLimit, TheSettingHoldsWhileTheDescriptorsLeaveRoomForTheRest) {
  struct Case {
    std::uint64_t setting, descriptors, reserved;
    std::size_t per_server;
    bool lowered;
  } cases[] = {
      {4096, 20000, 544, 4096, false},
      {4096, 8736, 544, 4096, false},   // exactly two servers' worth beside the reserve
      {4096, 8735, 544, 4095, true},
      {4096, 1024, 544, 240, true},     // a soft limit that could not be raised
      {4096, 544, 544, 1, true},        // nothing left: one each, and the warning says why
      {4096, UINT64_MAX, 544, 4096, false},
  };
  for (const auto& c : cases) {
    const auto got = connection_limit(c.setting, c.descriptors, c.reserved);
    EXPECT_EQ(got.per_server, c.per_server) << c.descriptors;
    EXPECT_EQ(got.lowered, c.lowered) << c.descriptors;
  }
}

}  // namespace
}  // namespace zv::app
