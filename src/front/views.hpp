#pragma once
// The views of the front-end shell, written into the page through the escaping writer. Each
// registers what it adds to the document (title, head scripts, status) on the context.

#include "lib/html/writer.hpp"
#include "src/front/render_context.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::front {

struct NavItem {
  std::string key;
  std::string href;
  std::string label;
  bool active = false;
  bool operator==(const NavItem&) const = default;
};

struct CurrentUserView {
  std::string name;
  std::optional<std::string> avatar_url;
  bool has_unread_notifications = true;
  bool has_unread_messages = true;
  bool operator==(const CurrentUserView&) const = default;
};

std::optional<CurrentUserView> current_user_view(const AuthContext& auth);
std::vector<NavItem> nav_items(std::string_view path, const PageContext& context);
// The path with its language segment replaced by `id`.
std::string language_href(std::string_view path, std::string_view id);

void home_page(html::Writer& w, PageContext& context);
void sign_in_page(html::Writer& w, PageContext& context);
void not_found(html::Writer& w, PageContext& context);
void loading_spinner(html::Writer& w);
void main_nav(html::Writer& w, const PageContext& context, const std::vector<NavItem>& items,
              const std::optional<CurrentUserView>& user_view, bool mobile);
void user_menu(html::Writer& w, const PageContext& context, const std::optional<CurrentUserView>& user_view,
               bool open = false);
void language_page(html::Writer& w, PageContext& context);

// What the frame's header and bottom bar both show, worked out once per page.
struct ShellFrame {
  std::vector<NavItem> items;
  std::optional<CurrentUserView> user_view;
};

// The frame around `content`.
template <typename Content>
void app_shell(html::Writer& w, PageContext& context, Content&& content);
void app_shell_begin(html::Writer& w, PageContext& context, const ShellFrame& frame);
void app_shell_end(html::Writer& w, PageContext& context, const ShellFrame& frame);

template <typename Content>
void app_shell(html::Writer& w, PageContext& context, Content&& content) {
  const ShellFrame frame{nav_items(context.request().path(), context), current_user_view(context.auth())};
  app_shell_begin(w, context, frame);
  content(w);
  app_shell_end(w, context, frame);
}

}  // namespace zv::front
