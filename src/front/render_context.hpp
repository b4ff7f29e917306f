#pragma once
// What one page render of "App server" runs with, handed down the views: the request head,
// the response options (status, a header list that may repeat names, the redirect facility),
// `Services` and `AppState`, the interface language, the authentication context and the
// document metadata the views register.

#include "lib/http/message.hpp"
#include "src/core/site_settings/site_settings.hpp"
#include "src/front/i18n.hpp"
#include "src/server_functions/services.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::front {

struct HeadElement {
  enum class Kind { Stylesheet, Script };
  Kind kind;
  std::string href;
  bool operator==(const HeadElement&) const = default;
};

// Registered while the views run; the document shell places it into the head and `<html`.
struct Metadata {
  std::vector<HeadElement> head;
  std::optional<std::string> title;  // the latest registered title, before formatting
};

// Who is signed in. A server render never fills it: the views show the not-yet-loaded forms.
struct AuthContext {
  bool loaded = false;
  std::optional<std::string> current_user;
};

// Hrefs and digests of the files the shell links, fixed at start-up.
struct ShellAssets {
  std::string bundle_js;   // "/pkg/hobby.js"
  bool bundle_js_hashed = false;  // its name carries its content's hash ("/pkg/hobby.HASH.js")
  std::string bundle_css;  // "/pkg/hobby.css"
  std::string leaflet_css;
  std::string leaflet_css_integrity;
  std::string leaflet_js;
  std::string leaflet_js_integrity;
  std::string clerk_js;
  // The location step's raster tiles, "{z}/{x}/{y}" (and "{s}") filled in by the map.
  std::string map_tile_url_template;
};

class PageContext {
 public:
  PageContext(const http::Request& request, const server_functions::AppState& app_state, const ShellAssets& assets)
      : request_(&request),
        server_(request, response_, &app_state),
        assets_(&assets),
        language_(&detect_language(request)) {}
  PageContext(const PageContext&) = delete;
  PageContext& operator=(const PageContext&) = delete;

  const http::Request& request() const { return *request_; }
  // The context a server function run in place takes.
  const server_functions::RenderContext& server() const { return server_; }
  server_functions::ResponseOptions& response() { return response_; }
  const server_functions::AppState& app_state() const { return server_.app_state(); }
  const server_functions::Services& services() const { return server_.services(); }
  const ShellAssets& assets() const { return *assets_; }
  const InterfaceLanguage& language() const { return *language_; }
  AuthContext& auth() { return auth_; }
  const AuthContext& auth() const { return auth_; }
  Metadata& metadata() { return metadata_; }
  const Metadata& metadata() const { return metadata_; }

  std::string tr(std::string_view key, const MessageArgs& args = {}) const {
    return translate_message(*language_, key, args);
  }

  http::Status status() const { return status_; }
  void set_status(http::Status status) { status_ = status; }

  // Location = `path`; a browser asking for text/html (first Accept header) gets 302, any
  // other caller the status as it is and an empty "serverfnredirect" header.
  void redirect(std::string_view path);

 private:
  const http::Request* request_;
  server_functions::ResponseOptions response_;
  server_functions::RenderContext server_;
  const ShellAssets* assets_;
  const InterfaceLanguage* language_;
  AuthContext auth_;
  Metadata metadata_;
  http::Status status_ = http::Status::ok;
};

}  // namespace zv::front
