/*
 * Writes the HTML of the pages and of the frame around them into an html::Writer, in document
 * order. app_shell_begin leaves two elements open and app_shell_end closes them, so the two calls
 * come as a pair with the page content between them. Page functions also set the title, extra
 * scripts or the status on the PageContext rather than writing them. main_nav draws one list of
 * NavItem in the top header and again in the bottom bar. Constant markup goes through raw, while
 * labels, names and hrefs go through text.
 */
#include "src/front/views.hpp"

#include "src/front/icons.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace zv::front {
namespace {

// "/uk/" becomes "/uk" and "/" becomes empty, so paths with and without the last slash compare
// equal.
std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

void raw_either(html::Writer& w, bool first, html::Markup a, html::Markup b) { w.raw(first ? a : b); }

// Only a to z change, so "pt" becomes "PT"; other bytes, parts of UTF-8 characters included, stay
// as they are.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

void logo(html::Writer& w) {
  w.raw(R"(<div><svg viewBox="0 0 24 24" fill="none" class="w-9 h-9 text-cyan-500" aria-hidden="true">)"
        R"(<circle cx="12" cy="12" r="10" stroke="currentColor" stroke-width="1.5" opacity="0.3"></circle>)"
        R"(<circle cx="12" cy="12" r="7" stroke="currentColor" stroke-width="1" opacity="0.15"></circle>)"
        R"(<polygon points="12,2 13.5,9 12,7.5 10.5,9" fill="currentColor"></polygon>)"
        R"(<polygon points="12,22 10.5,15 12,16.5 13.5,15" fill="currentColor" opacity="0.5"></polygon>)"
        R"(<polygon points="22,12 15,10.5 16.5,12 15,13.5" fill="currentColor" opacity="0.5"></polygon>)"
        R"(<polygon points="2,12 9,13.5 7.5,12 9,10.5" fill="currentColor"></polygon>)"
        R"(<polygon points="19.07,4.93 14.5,10 13.8,9 15,8.2" fill="currentColor" opacity="0.35"></polygon>)"
        R"(<polygon points="4.93,19.07 9.5,14 10.2,15 9,15.8" fill="currentColor" opacity="0.35"></polygon>)"
        R"(<polygon points="4.93,4.93 10,9.5 9,10.2 8.2,9" fill="currentColor" opacity="0.35"></polygon>)"
        R"(<polygon points="19.07,19.07 14,14.5 15,13.8 15.8,15" fill="currentColor" opacity="0.35"></polygon>)"
        R"(<circle cx="12" cy="12" r="1.5" fill="currentColor"></circle>)"
        R"(</svg></div>)");
}

// "login" is not a key of nav_items: main_nav puts it in place of "profile" when there is no user.
// An unknown key gives no icon.
std::optional<Icon> nav_icon(std::string_view key) {
  if (key == "search") return Icon::Search;
  if (key == "post") return Icon::CirclePlus;
  if (key == "messaging") return Icon::MessageCircle;
  if (key == "profile") return Icon::User;
  if (key == "login") return Icon::LogIn;
  if (key == "language") return Icon::Globe;
  return std::nullopt;
}

}  // namespace

// An empty result is what makes main_nav and user_menu draw their login forms.
std::optional<CurrentUserView> current_user_view(const AuthContext& auth) {
  if (!auth.current_user) return std::nullopt;
  return CurrentUserView{*auth.current_user, std::nullopt, true, true};
}

// The table order is the order on screen, and each key doubles as the message key of the label.
// Hrefs carry the current language, so following a link keeps it: for uk, post leads to
// "/uk/post.html".
std::vector<NavItem> nav_items(std::string_view path, const PageContext& context) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kEntries{{
      {"search", "/"},
      {"post", "/post.html"},
      {"messaging", "/messaging.html"},
      {"language", "/language.html"},
      {"profile", "/profile.html"},
  }};
  const auto current = trim_trailing_slashes(path);
  std::vector<NavItem> items;
  for (const auto& [key, entry_path] : kEntries) {
    NavItem item;
    item.key = std::string(key);
    item.href.reserve(2 + context.language().id.size() + entry_path.size());
    item.href.append("/").append(context.language().id).append(entry_path);
    item.active = current == trim_trailing_slashes(item.href);
    // The home page has more addresses than its own href: "/", which trims to empty, and a bare
    // supported id such as "/ru".
    if (key == "search") {
      item.active = item.active || current.empty() ||
                    (current.starts_with('/') && is_supported_language(current.substr(1)));
    }
    item.label = context.tr(key);
    items.push_back(std::move(item));
  }
  return items;
}

// Swaps the language in a path and keeps the rest. "/uk/language.html" splits into an empty piece,
// "uk" and "language.html"; piece 1 becomes the id and the join gives "/es/language.html". The
// empty piece before the first slash has to stay, since it brings back the leading slash.
std::string language_href(std::string_view path, std::string_view id) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    pieces.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Without a slash there is one piece and the path comes back unchanged; "/" has two empty pieces
  // and becomes "/es".
  if (pieces.size() >= 2) pieces[1] = id;
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += '/';
    out += pieces[i];
  }
  return out;
}

void home_page(html::Writer& w, PageContext& context) {
  context.metadata().title = context.tr("home-title");
  w.raw("<h1>");
  w.text(context.tr("welcome-home"));
  w.raw("</h1>");
}

void sign_in_page(html::Writer& w, PageContext& context) {
  context.metadata().title = context.tr("authentication");
  // uk registers "/clerk_l10n_uk.js", so a language added to the table needs a script of that
  // name. English gets no extra script.
  if (context.language().id != "en") {
    context.metadata().head.push_back(
        {HeadElement::Kind::Script, fmt::format("/clerk_l10n_{}.js", context.language().id)});
  }
  w.raw(R"(<div id="place" class="flex justify-center items-center h-screen"></div>)");
}

void not_found(html::Writer& w, PageContext& context) {
  // The status of a PageContext starts as ok, so without this line the page would count as a
  // success.
  context.set_status(http::Status::not_found);
  context.metadata().title = context.tr("not-found-title");
  w.raw(R"(<div class="max-w-2xl mx-auto px-4 sm:px-6 py-16 text-center">)"
        R"(<h1 class="inline-block mr-5 pr-6 text-2xl font-bold align-top leading-11 border-r border-stone-300 dark:border-stone-700 text-stone-900 dark:text-stone-50 transition-colors">)");
  w.text(context.tr("not-found"));
  w.raw(R"(</h1><h2 class="inline-block text-sm font-medium leading-11 m-0 text-stone-500 dark:text-stone-400 transition-colors">)");
  w.text(context.tr("page-not-found"));
  w.raw("</h2></div>");
}

void loading_spinner(html::Writer& w) {
  w.raw(R"(<div class="flex items-center justify-center"><div class="animate-spin text-stone-500 origin-center">)");
  write_icon(w, Icon::LoaderCircle, 24);
  w.raw("</div></div>");
}

// Draws one of two layouts from the same items: a row of text links for the header, or icons with
// labels for the bar. Of the five entries of nav_items the header shows four, without profile, and
// the bar shows all five.
void main_nav(html::Writer& w, const PageContext& context, const std::vector<NavItem>& items,
              const std::optional<CurrentUserView>& user_view, bool mobile) {
  static constexpr std::array<std::string_view, 5> kHeaderExcluded{"profile", "login", "notifications", "settings",
                                                                   "logout"};
  static constexpr std::array<std::string_view, 4> kBarExcluded{"notifications", "settings", "logout", "posts"};
  auto excluded = [&](std::string_view key) {
    return mobile ? std::ranges::find(kBarExcluded, key) != kBarExcluded.end()
                  : std::ranges::find(kHeaderExcluded, key) != kHeaderExcluded.end();
  };
  if (!mobile) {
    w.raw(R"(<nav class="flex items-center space-x-8">)");
    for (const auto& item : items) {
      if (excluded(item.key)) continue;
      w.raw(R"(<a href=")");
      w.text(item.href);
      // Both strings begin with the quote that ends the href attribute opened above, so a changed
      // variant has to keep it.
      raw_either(w, item.active, R"(" class="text-sm font-medium transition-colors relative text-cyan-600 dark:text-cyan-400">)", R"(" class="text-sm font-medium transition-colors relative text-stone-600 dark:text-stone-400 hover:text-cyan-600 dark:hover:text-cyan-400">)");
      w.text(item.label);
      // A dot needs a user; the user_view test also guards the access after it.
      if (item.key == "messaging" && user_view && user_view->has_unread_messages)
        w.raw(R"(<span class="absolute -top-1 -right-2 w-2 h-2 bg-red-500 rounded-full"></span>)");
      w.raw("</a>");
    }
    w.raw("</nav>");
    return;
  }
  w.raw(R"(<nav class="flex items-center justify-around px-2 py-2">)");
  for (const auto& original : items) {
    if (excluded(original.key)) continue;
    // A copy, since the list belongs to the caller and the key and label may change for this
    // drawing.
    NavItem item = original;
    // Without a user the profile entry turns into login: the new key picks another icon and label,
    // while the href still leads to the profile page.
    if (item.key == "profile" && !user_view) {
      item.key = "login";
      item.label = context.tr("login");
    }
    // Worked out after the renaming, so a login entry gets no dot.
    const bool dot = user_view && ((item.key == "profile" && user_view->has_unread_notifications) ||
                                   (item.key == "messaging" && user_view->has_unread_messages));
    w.raw(R"(<a href=")");
    w.text(item.href);
    raw_either(w, item.active, R"(" class="flex flex-col items-center justify-center flex-1 px-2 py-1 rounded-lg transition-colors relative text-cyan-600 dark:text-cyan-400">)", R"(" class="flex flex-col items-center justify-center flex-1 px-2 py-1 rounded-lg transition-colors relative text-stone-600 dark:text-stone-400">)");
    w.raw(R"(<div class="relative"><span class="inline-block w-5 h-5">)");
    if (auto icon = nav_icon(item.key)) write_icon(w, *icon, 20);
    w.raw("</span>");
    if (dot) w.raw(R"(<span class="absolute -top-1 -right-1 w-2 h-2 bg-red-500 rounded-full"></span>)");
    w.raw(R"(</div><span class="text-xs mt-1">)");
    w.text(item.label);
    w.raw("</span></a>");
  }
  w.raw("</nav>");
}

void user_menu(html::Writer& w, const PageContext& context, const std::optional<CurrentUserView>& user_view,
               bool open) {
  if (!user_view) {
    w.raw(R"(<button class="px-4 py-2 text-sm font-medium text-white bg-cyan-600 hover:bg-cyan-700 dark:bg-cyan-500 dark:hover:bg-cyan-600 rounded-lg transition-colors">)");
    w.text(context.tr("login"));
    w.raw("</button>");
    return;
  }
  // This relative wrapper stays open until the end of the function, since the dropdown is placed
  // absolutely against it. The inner relative div does the same for the avatar and its dot.
  w.raw(R"(<div class="relative"><button class="flex items-center gap-2 px-3 py-2 rounded-lg hover:bg-stone-100 dark:hover:bg-stone-800 transition-colors"><div class="relative">)");
  if (user_view->avatar_url) {
    w.raw(R"(<img src=")");
    w.text(*user_view->avatar_url);
    w.raw(R"(" alt=")");
    w.text(user_view->name);
    w.raw(R"(" class="w-8 h-8 rounded-full">)");
  } else {
    w.raw(R"(<div class="w-8 h-8 rounded-full bg-stone-200 dark:bg-stone-700 flex items-center justify-center"><span class="w-4 h-4 text-stone-600 dark:text-stone-400">)");
    write_icon(w, Icon::User, 16);
    w.raw("</span></div>");
  }
  if (user_view->has_unread_notifications)
    w.raw(R"(<span class="absolute -top-1 -right-1 w-3 h-3 bg-red-500 rounded-full border-2 border-white dark:border-stone-900"></span>)");
  w.raw(R"(</div><span class="text-sm font-medium text-stone-700 dark:text-stone-300">)");
  w.text(user_view->name);
  // The chevron is turned by 180 degrees while the menu is open; both strings first close the name
  // span.
  raw_either(w, open, R"(</span><span class="inline-block w-4 h-4 text-stone-500 transition-transform rotate-180">)", R"(</span><span class="inline-block w-4 h-4 text-stone-500 transition-transform">)");
  write_icon(w, Icon::ChevronDown, 16);
  w.raw("</span></button>");
  if (open) {
    w.raw(R"(<div class="absolute right-0 mt-2 w-56 bg-white dark:bg-stone-800 rounded-lg shadow-lg border border-stone-200 dark:border-stone-700 py-1">)"
          R"(<button class="w-full flex items-center gap-3 px-4 py-2 text-sm text-stone-700 dark:text-stone-300 hover:bg-stone-100 dark:hover:bg-stone-700 transition-colors">)");
    write_icon(w, Icon::Bell, 16);
    w.raw("<span>");
    w.text(context.tr("notifications"));
    w.raw("</span>");
    if (user_view->has_unread_notifications) w.raw(R"(<span class="ml-auto w-2 h-2 bg-red-500 rounded-full"></span>)");
    w.raw(R"(</button><button class="w-full flex items-center gap-3 px-4 py-2 text-sm text-stone-700 dark:text-stone-300 hover:bg-stone-100 dark:hover:bg-stone-700 transition-colors">)");
    write_icon(w, Icon::Settings, 16);
    w.raw("<span>");
    w.text(context.tr("settings"));
    w.raw(R"(</span></button><div class="border-t border-stone-200 dark:border-stone-700 my-1"></div>)"
          R"(<button class="w-full flex items-center gap-3 px-4 py-2 text-sm text-red-600 dark:text-red-400 hover:bg-stone-100 dark:hover:bg-stone-700 transition-colors">)");
    write_icon(w, Icon::LogOut, 16);
    w.raw("<span>");
    w.text(context.tr("logout"));
    w.raw("</span></button></div>");
  }
  w.raw("</div>");
}

void language_page(html::Writer& w, PageContext& context) {
  context.metadata().title = context.tr("language-page-title");
  // The links are built from the path being viewed, so choosing a language leads to the same page
  // in it.
  const auto path = context.request().path();
  w.raw(R"(<div class="max-w-2xl mx-auto px-4 sm:px-6 py-8"><div class="mb-8"><h1 class="text-2xl font-bold tracking-tight text-stone-900 dark:text-stone-50">)");
  w.text(context.tr("language"));
  w.raw(R"(</h1><p class="mt-1 text-sm text-stone-500 dark:text-stone-400">)");
  w.text(context.tr("language-description"));
  w.raw(R"(</p></div><div class="relative mb-6"><span class="absolute left-3.5 top-1/2 -translate-y-1/2 text-stone-400 dark:text-stone-500 pointer-events-none">)");
  write_icon(w, Icon::Search, 16);
  w.raw(R"(</span><input type="text" placeholder=")");
  w.text(context.tr("type-to-filter"));
  w.raw(R"(" class="w-full pl-10 pr-4 py-2.5 rounded-xl border bg-white dark:bg-stone-900 border-stone-200 dark:border-stone-800 text-stone-900 dark:text-stone-50 placeholder:text-stone-400 dark:placeholder:text-stone-600 focus:outline-none focus:ring-2 focus:ring-cyan-500/40 focus:border-cyan-500 dark:focus:border-cyan-500 transition text-sm"></div>)");
  // The filter is empty on the server, so every language is listed.
  w.raw(R"(<div class="flex flex-wrap gap-2">)");
  for (const auto& choice : interface_languages()) {
    // context.language() is the detected row, so the mark also follows a cookie or header choice
    // when the path names no known language.
    const bool selected = choice.id == context.language().id;
    w.raw(R"(<a href=")");
    w.text(language_href(path, choice.id));
    raw_either(w, selected, R"(" class="px-4 py-2 rounded-xl text-sm transition-all no-underline bg-cyan-500 text-white shadow-sm shadow-cyan-500/30">)", R"(" class="px-4 py-2 rounded-xl text-sm transition-all no-underline bg-stone-100 dark:bg-stone-800 text-stone-700 dark:text-stone-300 hover:bg-cyan-50 hover:text-cyan-700 dark:hover:text-cyan-400 dark:hover:bg-cyan-950/50">)");
    w.raw(R"(<span class="font-semibold tracking-widest">)");
    // The link reads "ES : Español", the id in capitals and then the name from the table.
    w.text(upper_ascii(choice.id));
    w.raw(" : </span>");
    w.text(choice.name);
    w.raw("</a>");
  }
  w.raw("</div></div>");
}

// Header and bottom bar are both in the document; the md classes hide the bar on wide screens and
// the header on narrow ones. The outer div and main are still open on return.
void app_shell_begin(html::Writer& w, PageContext& context, const ShellFrame& frame) {
  const auto& user_view = frame.user_view;
  w.raw(R"(<div class="min-h-screen bg-stone-50 dark:bg-stone-950"><div class="hidden md:block fixed top-0 left-0 right-0 z-50 bg-white dark:bg-stone-900 border-b border-stone-200 dark:border-stone-800"><div class="max-w-7xl mx-auto px-4 sm:px-6 lg:px-8"><div class="flex items-center justify-between h-16"><div class="flex-shrink-0 flex items-center gap-2.5">)");
  logo(w);
  w.raw(R"(<span class="text-lg font-bold tracking-tight text-stone-800 dark:text-stone-100">)");
  w.text(context.tr("app-name"));
  w.raw("</span></div>");
  main_nav(w, context, frame.items, user_view, false);
  // The spinner stands for a state not known yet. Drawing user_menu at this point would offer a
  // login button to someone who may be signed in.
  if (context.auth().loaded) user_menu(w, context, user_view);
  else loading_spinner(w);
  // The fixed header takes no room in the flow, so main is padded by its height, pt-16 against
  // h-16. The bottom padding makes room for the bar and is dropped where the bar is hidden.
  w.raw(R"(</div></div></div><main class="md:pt-16 pb-20 md:pb-0">)");
}

void app_shell_end(html::Writer& w, PageContext& context, const ShellFrame& frame) {
  // main is closed before the bar starts; the last write closes the bar and then the outer div
  // from app_shell_begin.
  w.raw(R"(</main><div class="md:hidden fixed bottom-0 left-0 right-0 z-50 bg-white dark:bg-stone-900 border-t border-stone-200 dark:border-stone-800 safe-area-inset-bottom">)");
  main_nav(w, context, frame.items, frame.user_view, true);
  w.raw("</div></div>");
}

}  // namespace zv::front
