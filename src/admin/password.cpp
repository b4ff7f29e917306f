#include "src/admin/password.hpp"

#include <argon2.h>

#include <optional>
#include <string>

namespace zv::admin {
namespace {

std::optional<argon2_type> variant_of(std::string_view phc) {
  // The variant names the first field; "$argon2i$" is a prefix of neither of the others.
  if (phc.starts_with("$argon2id$")) return Argon2_id;
  if (phc.starts_with("$argon2i$")) return Argon2_i;
  if (phc.starts_with("$argon2d$")) return Argon2_d;
  return std::nullopt;
}

}  // namespace

bool verify_admin_password(std::string_view phc, std::string_view password) {
  const auto variant = variant_of(phc);
  if (!variant) return false;
  // argon2_verify reads a NUL-terminated string.
  const std::string encoded(phc);
  if (encoded.find('\0') != std::string::npos) return false;
  return argon2_verify(encoded.c_str(), password.data(), password.size(), *variant) == ARGON2_OK;
}

}  // namespace zv::admin
