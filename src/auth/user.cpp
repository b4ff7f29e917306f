/*
 * Chooses the text shown for a user by testing which names are present, not whether they hold
 * text, so an empty first name still wins over a filled user name.
 */
#include "src/auth/user.hpp"

namespace zv::auth {

std::string user_display_name(const User& user) {
  if (user.first_name && user.last_name) return *user.first_name + " " + *user.last_name;
  if (user.first_name) return *user.first_name;
  if (user.last_name) return *user.last_name;
  if (user.user_name) return *user.user_name;
  return {};
}

}  // namespace zv::auth
