#pragma once
// The admin area: login page and login (POST /adm-auth.html), the guard of /admin/ pages
// and the admin home page.

#include "lib/http/router.hpp"
#include "src/core/config/app_config.hpp"
#include "src/repositories/admin_session_repository.hpp"

#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace zv::admin {

inline constexpr std::string_view kLoginPath = "/adm-auth.html";
inline constexpr std::string_view kHomePath = "/admin/admin.html";

// "{name}={id}; HttpOnly; SameSite=Strict": a browser-session cookie for the whole site.
std::string admin_session_cookie(std::string_view name, std::string_view session_id);

struct AdminLoginDeps {
  std::shared_ptr<const config::AppConfig> config;
  std::shared_ptr<repo::AdminSessionRepository> sessions;
  // The blocking pool, where the argon2 computation runs (never an io thread); not null.
  boost::asio::thread_pool* blocking = nullptr;
};

// GET /adm-auth.html.
http::Handler admin_login_page();
// POST /adm-auth.html: 200 with the page and its error, or 303 to /admin/admin.html with
// the admin cookie, or the form reader's refusal, or a 500 when the session cannot be stored.
http::Handler admin_login(AdminLoginDeps deps);

// Lets a request through only with the admin cookie of a known session; otherwise 303 to
// /adm-auth.html; 500 when the session cannot be looked up.
http::Layer require_admin_session(std::shared_ptr<const config::AppConfig> config,
                                  std::shared_ptr<repo::AdminSessionRepository> sessions);

// GET /admin/admin.html.
http::Handler admin_home_page();

}  // namespace zv::admin

namespace zv::admin {

// GET /admin/admin.html behind require_admin_session.
http::Router admin_routes(std::shared_ptr<const config::AppConfig> config,
                          std::shared_ptr<repo::AdminSessionRepository> sessions);
// GET and POST /adm-auth.html, without layers.
http::Router admin_login_routes(AdminLoginDeps deps);

}  // namespace zv::admin
