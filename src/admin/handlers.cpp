/*
 * Signs an operator in with one configured password and keeps the admin home page behind the
 * resulting session. A successful login stores a new random id in the session repository and sends
 * it back as a cookie; the guard layer reads that cookie and looks the id up. Login and guard
 * therefore need the same cookie name and must see the same stored sessions.
 */
#include "src/admin/handlers.hpp"

#include "lib/asio/blocking.hpp"
#include "lib/http/extract.hpp"
#include "src/admin/pages.hpp"
#include "src/admin/password.hpp"
#include "src/core/html_page/html_page.hpp"
#include "src/db/types.hpp"

#include <fmt/format.h>

namespace zv::admin {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kMinPasswordLength = 5;

http::Response login_page(std::optional<std::string_view> error_message, const ValidationErrors* field_errors) {
  return html_page_response(admin_login_page_html(error_message, field_errors));
}

// In Unicode scalar values; the form reader hands over valid UTF-8.
std::size_t password_length(std::string_view password) {
  std::size_t count = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives one per
  // character: "żółw" is 7 bytes but counts as 4, one short of the minimum.
  for (unsigned char c : password) count += (c & 0xC0) != 0x80;
  return count;
}

}  // namespace

// There is no Path attribute, so the browser derives the path from the URL that set the cookie.
// /adm-auth.html lies at the root, which gives "/" and covers /admin/; a login URL in a deeper
// directory would narrow it.
std::string admin_session_cookie(std::string_view name, std::string_view session_id) {
  return fmt::format("{}={}; HttpOnly; SameSite=Strict", name, session_id);
}

http::Handler admin_login_page() {
  return [](http::Request&) -> asio::awaitable<http::Response> { co_return login_page(std::nullopt, nullptr); };
}

http::Handler admin_login(AdminLoginDeps deps) {
  return [deps = std::move(deps)](http::Request& request) -> asio::awaitable<http::Response> {
    auto form = co_await http::read_form(request);
    if (!form) co_return form.error().response();
    auto password = form->required("password");
    if (!password) co_return password.error().response();

    std::string password_hash = deps.config->admin_area_config.password_hash;
    // Checked before hashing, so a password that is too short takes no time on the blocking pool.
    if (password_length(*password) < kMinPasswordLength) {
      ValidationErrors errors;
      errors.add("password", ValidationFailure{"length",
                                               std::string("Password too short"),
                                               {{"min", std::to_string(kMinPasswordLength)},
                                                {"value", quote_debug(*password)}}});
      co_return login_page(std::nullopt, &errors);
    }

    // Views into this frame, which outlives the wait. The callable must stay trivially
    // destructible: g++ 12 destroys the callable handed through co_spawn twice.
    const auto check = [hash = std::string_view(password_hash), submitted = *password] {
      return verify_admin_password(hash, submitted);
    };
    const bool verified = co_await run_blocking(*deps.blocking, check);
    // A configured hash that argon2 cannot read ends here as well and looks like a wrong password
    // to the operator.
    if (!verified) co_return login_page("Password is incorrect", nullptr);

    const std::string session_id = db::Uuid::new_v4().to_string();
    // Stored before the cookie is sent, since the guard admits only ids the repository knows. If
    // storing fails, the browser gets no cookie.
    if (auto stored = co_await deps.sessions->insert_admin_session(session_id); !stored) {
      co_return app_error_response(AppError::repository(std::move(stored.error())));
    }
    auto response = http::see_other(kHomePath);
    response.set(http::Field::set_cookie, admin_session_cookie(deps.config->admin_area_config.cookie_name, session_id));
    co_return response;
  };
}

http::Layer require_admin_session(std::shared_ptr<const config::AppConfig> config,
                                  std::shared_ptr<repo::AdminSessionRepository> sessions) {
  return [config = std::move(config), sessions = std::move(sessions)](
             http::Request& request, http::Next next) -> asio::awaitable<http::Response> {
    const auto jar = http::CookieJar::from(request);
    const auto session_id = jar.get(config->admin_area_config.cookie_name);
    if (!session_id) co_return http::see_other(kLoginPath);
    auto exists = co_await sessions->admin_session_exists(*session_id);
    if (!exists) co_return app_error_response(AppError::repository(std::move(exists.error())));
    // `!exists` above means the lookup itself failed; `*exists` is its answer. Only the answer
    // "unknown" leads to the login page.
    if (!*exists) co_return http::see_other(kLoginPath);
    co_return co_await next(request);
  };
}

http::Handler admin_home_page() {
  return [](http::Request&) -> asio::awaitable<http::Response> {
    co_return html_page_response(admin_home_page_html());
  };
}

}  // namespace zv::admin

namespace zv::admin {

http::Router admin_routes(std::shared_ptr<const config::AppConfig> config,
                          std::shared_ptr<repo::AdminSessionRepository> sessions) {
  http::Router router;
  router.get(std::string("/admin/") + "admin.html", admin_home_page());
  router.layer(require_admin_session(std::move(config), std::move(sessions)));
  return router;
}

// Kept apart from the guarded router: behind the guard, the login page would redirect to itself.
// The path has to stay equal to `kLoginPath`, the guard's redirect target.
http::Router admin_login_routes(AdminLoginDeps deps) {
  http::Router router;
  const std::string path = std::string("/") + "adm-auth.html";
  router.get(path, admin_login_page());
  router.post(path, admin_login(std::move(deps)));
  return router;
}

}  // namespace zv::admin
