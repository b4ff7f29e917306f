/*
 * Keeps one stored row per signed-in person and serves the PUT route that triggers it. The route's
 * handler takes the UserClaims from the request's extensions and passes a copy to sync_user. That
 * calls sync_user_once, which looks the person up and then either updates the sign-in time or
 * inserts a new row. Lookup and insert are separate repository calls, so two requests can both
 * find nothing, and sync_user handles the loser by running the step a second time.
 */
#include "src/auth/user_sync.hpp"

#include "src/auth/layers.hpp"
#include "src/core/html_page/html_page.hpp"

namespace zv::auth {

namespace {

boost::asio::awaitable<std::expected<User, repo::UserRepositoryError>> sync_user_once(repo::UserRepository& users,
                                                                                      UserClaims claims) {
  auto found = co_await users.get_user_by_provider_id(claims.user_id);
  if (!found) co_return std::unexpected(std::move(found.error()));

  // The lookup has two layers: the outer expected says whether the query worked, the inner value
  // whether a row exists. No row is the normal first sign-in, not an error.
  if (*found) {
    auto& row = **found;
    // The update takes the full set of fields, so the stored values are passed back unchanged
    // beside the new last_log_in. They are copied, not moved, because the row is still needed for
    // the returned User.
    const queries::UserFields fields{
        .first_name = row.first_name,
        .last_name = row.last_name,
        .last_log_in = db::now_timestamp(),
        .display_name = row.display_name,
        .notify_by_email = row.notify_by_email,
        .user_name = row.user_name,
        .email = row.email,
    };
    if (auto updated = co_await users.update_user(fields, row.id); !updated) {
      co_return std::unexpected(std::move(updated.error()));
    }
    co_return User{
        .id = row.id,
        .provider_user_id = std::move(row.provider_user_id),
        .first_name = std::move(row.first_name),
        .last_name = std::move(row.last_name),
        .user_name = std::move(row.user_name),
        .email = std::move(row.email),
    };
  }

  // The claims are moved into the user first, so the fields below must be taken from user and not
  // from the emptied claims.
  User user{
      .id = db::Uuid::new_v4(),
      .provider_user_id = std::move(claims.user_id),
      .first_name = std::move(claims.first_name),
      .last_name = std::move(claims.last_name),
      .user_name = std::move(claims.username),
      .email = std::move(claims.email),
  };
  const queries::UserFields fields{
      .first_name = user.first_name,
      .last_name = user.last_name,
      .last_log_in = db::now_timestamp(),
      .display_name = user_display_name(user),
      .notify_by_email = false,
      .user_name = user.user_name,
      .email = user.email,
  };
  if (auto inserted = co_await users.insert_user(user.id, user.provider_user_id, fields); !inserted) {
    co_return std::unexpected(std::move(inserted.error()));
  }
  co_return user;
}

}  // namespace

boost::asio::awaitable<std::expected<User, std::string>> sync_user(repo::UserRepository& users, UserClaims claims) {
  // The first attempt gets a copy because the second needs the claims intact. There is a single
  // repeat, and if that fails too its error is the one reported.
  auto synced = co_await sync_user_once(users, claims);
  // A first sign-in in two requests at once: the other one created the row; touch it instead.
  if (!synced && synced.error().is_unique_violation()) synced = co_await sync_user_once(users, std::move(claims));
  if (!synced) co_return std::unexpected(synced.error().display());
  co_return std::move(*synced);
}

http::Handler logged_in_handler(std::shared_ptr<repo::UserRepository> users) {
  // The coroutine reaches users through the closure, so the handler object has to outlive the
  // awaitable it returned.
  return [users = std::move(users)](http::Request& request) -> boost::asio::awaitable<http::Response> {
    const auto* claims = request.extensions().get<UserClaims>();
    if (claims == nullptr) co_return missing_extension_response("UserClaims");
    UserClaims copy = *claims;
    auto synced = co_await sync_user(*users, std::move(copy));
    if (!synced) co_return app_error_response(AppError::unexpected(std::move(synced.error())));
    co_return http::text_response(http::Status::ok, "Ok");
  };
}

}  // namespace zv::auth

namespace zv::auth {

http::Router sign_in_sync_routes(std::shared_ptr<const config::AppConfig> config,
                                 std::shared_ptr<repo::UserRepository> users) {
  http::Router router;
  router.put("/{lang}/logged_in.html", logged_in_handler(std::move(users)));
  router.layer(require_user(std::move(config)));
  return router;
}

}  // namespace zv::auth
