/*
 * Checks user_display_name against a table of name combinations, each with the exact text
 * expected. The later rows pin down that empty and padded names are used as they stand.
 */
#include "src/auth/user.hpp"

#include <gtest/gtest.h>

namespace zv::auth {
namespace {

struct Case {
  std::optional<std::string> first, last, user_name;
  std::string expected;
};

TEST(UserDisplayNameTest, PicksTheFirstAvailableFormUntrimmed) {
  // An empty first name with last name "X" gives " X", since the joining space is added whatever
  // the parts hold. An empty first name alone gives "", not the user name.
  const Case cases[] = {
      {"Ann", "Lee", "ann_l", "Ann Lee"},
      {"Ann", std::nullopt, "ann_l", "Ann"},
      {std::nullopt, "Lee", "ann_l", "Lee"},
      {std::nullopt, std::nullopt, "ann_l", "ann_l"},
      {std::nullopt, std::nullopt, std::nullopt, ""},
      {"", "X", std::nullopt, " X"},
      {" Ann ", "", std::nullopt, " Ann  "},
      {"", std::nullopt, "ann_l", ""},
  };
  for (const auto& c : cases) {
    User user{.first_name = c.first, .last_name = c.last, .user_name = c.user_name, .email = "a@b.c"};
    EXPECT_EQ(user_display_name(user), c.expected) << c.first.value_or("-") << "|" << c.last.value_or("-");
  }
}

}  // namespace
}  // namespace zv::auth
