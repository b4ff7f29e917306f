/*
 * Writes the frame around a server-rendered page into one html::Writer, strictly in document
 * order. write_page_start leaves body and main open, the caller writes its content, and
 * write_page_end closes them. Fixed markup goes out through `raw` and changing values through
 * `text`. The language menu's links are made beforehand by language_links_for_page, and the shell
 * and header structs only refer to them, so the caller's vector must live until the writing is
 * done.
 */
#include "src/add_offer/page_shell.hpp"

#include "src/core/page_url/location.hpp"

#include <fmt/format.h>

#include <chrono>

namespace zv::add_offer {

namespace {

// Appended to the configured frontend URL as it stands, so the slash between them comes from here.
constexpr std::string_view kClerkScriptPath = "/npm/@clerk/clerk-js@latest/dist/clerk.browser.js";

// Only the add-offer page has routes under a place's path; any other page keeps a plain page
// path, or a located visitor's language links would lead to "Page doesn't exist".
void replace_page(page_url::LocationPath& path, std::string_view page) {
  if (page != page_url::kAddOfferPage) {
    // Assigning a new Page drops whatever kind of path was there, along with its place.
    path.value = page_url::LocationPath::Page{std::string(page)};
    return;
  }
  // The field is chosen at compile time for each kind of path: `segment` where there is one,
  // otherwise `page`. The path's other fields stay, and a new kind with neither field would not
  // compile.
  std::visit(
      [&](auto& p) {
        if constexpr (requires { p.segment; }) {
          p.segment = std::string(page);
        } else {
          p.page = std::string(page);
        }
      },
      path.value);
}

void write_script(html::Writer& w, std::string_view src) {
  w.raw(R"~(<script defer="true" src=")~");
  w.text(src);
  w.raw(R"~("></script>)~");
}

// The clock counts in UTC, so the year changes at midnight UTC, not at local midnight.
int current_year() {
  const auto today = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
  return static_cast<int>(today.year());
}

}  // namespace

std::vector<LanguageLink> language_links_for_page(
    const std::vector<std::pair<std::string, page_url::PageUrl>>& language_links, std::string_view page) {
  std::vector<LanguageLink> links;
  links.reserve(language_links.size());
  for (const auto& [code, url] : language_links) {
    // The view's URLs are const and belong to the caller, so the page is replaced in a copy.
    auto copy = page_url::page_url_clone(url);
    replace_page(copy.location_path, page);
    links.push_back({code, page_url::page_url_to_string(copy)});
  }
  return links;
}

void write_localisation_script(html::Writer& w, std::string_view language_code) {
  if (language_code == "en") return;
  // Without async or defer this script runs as soon as the parser meets it, ahead of the deferred
  // scripts and of "/static/auth.js" further down.
  w.raw(R"~(<script src=")~");
  w.text(fmt::format("/static/clerk_l10n_{}.js", language_code));
  w.raw(R"~("></script>)~");
}

// Ends the head, so it must be the last thing written there. The first script is async while
// "/static/auth.js" is not, so the latter may run before the sign-in library has arrived.
void write_sign_in_script(html::Writer& w, std::string_view publishable_key, const config::PageAssetsConfig& assets) {
  w.raw(R"~(<script async="true" crossorigin="anonymous" data-clerk-publishable-key=")~");
  w.text(publishable_key);
  w.raw(R"~(" src=")~");
  w.text(assets.clerk_frontend_url);
  w.text(kClerkScriptPath);
  w.raw(R"~(" type="text/javascript"></script><script src="/static/auth.js"></script></head>)~");
}

void render_page_header(html::Writer& w, const PageHeader& header, const config::PageAssetsConfig& assets) {
  w.raw(R"~(<header class="flex flex-row bg-red-100 w-screen"><div class="min-w-[200px] items-start justify-start flex flex-col bg-sky-600"><div class="w-100px"><img src=")~");
  w.text(assets.logo_url);
  w.raw(R"~(" alt="Logo"></div><div class="px-2 w-full"><h2 class="first-letter:uppercase">)~");
  w.text(header.title);
  w.raw(R"~(</h2></div></div>)~");

  // `isOpen` is shared by the label, which toggles it, the arrow, which turns with it, and the
  // list, which shows by it and resets it on a click elsewhere.
  w.raw(R"~(<div class="flex flex-col min-w-fit ml-auto" x-data="{ isOpen: false }"><div class="language-selector ml-auto flex flex-col relative space-y-2 p-2"><div class="language-label cursor-pointer px-2 py-1 bg-white border border-gray-300 shadow-lg flex items-center justify-between" @click="isOpen = !isOpen">)~");
  w.text(header.language_code);
  w.raw(R"~(<svg class="w-4 h-4 ml-2 transition-transform duration-200 transform" :class="{ 'rotate-180': isOpen }" xmlns="http://www.w3.org/2000/svg" viewBox="0 0 20 20" fill="currentColor"><path fill-rule="evenodd" d="M5.293 7.293a1 1 0 011.414 0L10 10.586l3.293-3.293a1 1 0 111.414 1.414l-4 4a1 1 0 01-1.414 0l-4-4a1 1 0 010-1.414z" clip-rule="evenodd"/></svg>)~");
  w.raw(R"~(</div><div class="language-options bg-white shadow-lg absolute top-full mt-1 left-0 right-0" x-show="isOpen" @click.away="isOpen = false">)~");
  for (const auto& link : header.links) {
    w.raw(R"~(<a href=")~");
    w.text(link.href);
    w.raw(R"~(" class="block px-4 py-2 text-black no-underline hover:bg-gray-100">)~");
    w.text(link.label);
    w.raw("</a>");
  }
  w.raw("</div>");

  // The container starts empty and hidden behind the loading image. Its hx-trigger names only
  // `update-auth`, so the status is fetched on that event and not on page load; once htmx has
  // settled the answer, `loading` turns false and the two swap places.
  w.raw(R"~(<div x-data="{loading: true}"><div id="login-logout-button" x-on:htmx:after-settle="loading = false" x-show="!loading" x-data="auth()" @sign-in.window="signIn($root)" @update-auth="$store.auth.isSignedIn = $event.detail.isSignedIn" hx-get=")~");
  w.text(header.auth_status_url);
  w.raw(R"~(" hx-trigger="update-auth" hx-swap="innerHTML"></div><img x-show="loading" src="/static/loading.svg" class="loading-indicator h-6" alt=""></div>)~");
  // Closes the language selector and the column around it; the sign-in container above sits inside
  // both.
  w.raw("</div></div>");
  w.raw("</header>");
}

void write_page_start(html::Writer& w, const PageShell& shell, const config::PageAssetsConfig& assets) {
  w.raw("<!DOCTYPE html>");
  w.raw(R"~(<html lang=")~");
  w.text(shell.language_code);
  w.raw(R"~("><head><meta charset="UTF-8"><meta name="viewport" content="width=device-width, initial-scale=1.0">)~");
  // Deferred scripts run in the order written: htmx comes before its extension, and the collapse
  // plugin before Alpine, which must find it when it starts.
  write_script(w, assets.htmx_url);
  write_script(w, assets.htmx_response_targets_url);
  write_script(w, assets.alpine_collapse_url);
  write_script(w, assets.alpine_url);
  w.raw("<title>");
  w.text(shell.title);
  w.raw("</title>");
  w.raw(R"~(<link rel="stylesheet" href="/static/style.css">)~");
  write_localisation_script(w, shell.language_code);
  write_sign_in_script(w, shell.publishable_key, assets);
  // Body can open directly, as write_sign_in_script has just closed the head. Set here, the
  // extension covers every element of the page.
  w.raw(R"~(<body class="min-h-screen flex flex-col" hx-ext="response-targets">)~");
  // PageHeader takes the title first, PageShell the language code. Both are string views, so a
  // swapped pair would still compile.
  render_page_header(w, {shell.title, shell.language_code, shell.links, shell.auth_status_url}, assets);
  w.raw(R"~(<main class="grow flex flex-col items-center w-full px-2 bg-green-200">)~");
}

// Must follow write_page_start on the same writer, with any elements of the content already
// closed.
void write_page_end(html::Writer& w, std::string_view site_name) {
  w.raw("</main><footer><p>");
  w.raw("&copy; ");
  w.text(std::to_string(current_year()));
  w.raw(" ");
  w.text(site_name);
  w.raw("</p></footer>");
  w.raw("</body></html>");
}

}  // namespace zv::add_offer
