#pragma once
// Keeping the signed-in person's "user" row in step, and the route that asks for it.

#include "lib/http/router.hpp"
#include "src/auth/session_token.hpp"
#include "src/auth/user.hpp"
#include "src/core/config/app_config.hpp"
#include "src/repositories/user_repository.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace zv::auth {

// Finds the row by the claims' user_id. A stored row only gets a new last_log_in (names and
// e-mail from the claims are not written) and is returned as stored; otherwise a row with a
// fresh random id and the claims' values is inserted. The error is the repository error's
// text ("Database pool error: {}" or "Database error: {}").
boost::asio::awaitable<std::expected<User, std::string>> sync_user(repo::UserRepository& users, UserClaims claims);

// PUT /{lang}/logged_in.html behind require_user: synchronises the user and answers 200 "Ok".
http::Handler logged_in_handler(std::shared_ptr<repo::UserRepository> users);

}  // namespace zv::auth

namespace zv::auth {

// PUT /{lang}/logged_in.html behind require_user. The server wraps it further in the
// request-context layers (require_user needs the translator) and the body limit.
http::Router sign_in_sync_routes(std::shared_ptr<const config::AppConfig> config,
                                 std::shared_ptr<repo::UserRepository> users);

}  // namespace zv::auth
