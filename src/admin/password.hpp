#pragma once
// The admin password check against the configured argon2 PHC string.

#include <string_view>

namespace zv::admin {

// True only when `password` (its UTF-8 bytes) hashes to the output stored in `phc` with the
// variant, version, costs, salt and length the string names; no secret key is mixed in and
// the outputs are compared in constant time. Every other outcome, a string argon2 cannot
// read or parameters it refuses included, is false. Costs as much time and memory as the
// string declares: callers run it on the blocking pool.
bool verify_admin_password(std::string_view phc, std::string_view password);

}  // namespace zv::admin
