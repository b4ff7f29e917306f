#pragma once
// The synchronised user as the rest of the site sees it.

#include "src/db/types.hpp"

#include <optional>
#include <string>

namespace zv::auth {

struct User {
  db::Uuid id;
  std::string provider_user_id;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> user_name;
  std::optional<std::string> email;

  bool operator==(const User&) const = default;
};

// First and last name joined by one space when both are present, else the first name, else
// the last name, else the user name, else "". The parts are used as they are, untrimmed.
std::string user_display_name(const User& user);

}  // namespace zv::auth
