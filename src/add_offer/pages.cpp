/*
 * Builds the home page, the sign-in page and the sign-in status fragment, and makes the handlers
 * that serve them. A handler takes what it needs from the request's extensions, which must be
 * filled before it runs, and answers with an error response naming the first one missing. It then
 * passes plain values to an html function that knows nothing of requests. The home page uses the
 * shared frame, the sign-in page writes its own document around the shared script writers, and the
 * fragment is bare markup for a page already open.
 */
#include "src/add_offer/pages.hpp"

#include "src/add_offer/page_shell.hpp"
#include "src/auth/layers.hpp"
#include "src/core/html_page/html_page.hpp"

namespace zv::add_offer {

namespace {

namespace asio = boost::asio;

// Runs once the page and the sign-in library have loaded. In the popup that the sign-in
// button opens it mounts the sign-in widget, then hands the library to its opener.
constexpr std::string_view kSignInScript =
    "window.addEventListener('load', async function () {"
    " await Clerk.load({localization: window.CLERK_L10N}); app(); });"
    "function app() {"
    " const appElement = document.getElementById('app');"
    " if (window.name === 'popup') {"
    "  if (Clerk.user) { window.opener.popupDone(Clerk); window.close(); }"
    "  else { const signInElement = document.createElement('div'); appElement.replaceChildren(signInElement);"
    " Clerk.mountSignIn(signInElement, { redirectUrl: window.location }); }"
    " } else { appElement.textContent = 'NoOp'; }"
    "}";

// Null means either that the extension is absent or that it holds an empty pointer, so callers
// need one check. The result is borrowed from the request and must not be kept beyond it.
const localization::FluentTranslator* translator_of(const http::Request& request) {
  const auto* translator = request.extensions().get<localization::FluentTranslatorPtr>();
  return translator != nullptr ? translator->get() : nullptr;
}

}  // namespace

html::Html homepage_html(const localization::FluentTranslator& translator, const request_context::ViewContext& view,
                         const config::PageAssetsConfig& assets) {
  const std::string title = translator.translate("app-name");
  const std::string welcome = translator.translate("welcome-home");
  // Links keep their own language's URL but lead to this page.
  const auto links = language_links_for_page(view.language_links, "index.html");
  return html::render([&](html::Writer& w) {
    // The shell only refers to `title`, `links` and the view's strings, so these locals must stay
    // alive while the page is written.
    write_page_start(w, {translator.code(), title, view.publishable_key, links, view.auth_status_url}, assets);
    w.raw(R"~(<div class="text-center"><h1 class="text-4xl font-bold my-8">)~");
    w.text(title);
    w.raw(R"~(</h1><p class="text-xl">)~");
    w.text(welcome);
    w.raw("</p></div>");
    write_page_end(w, title);
  });
}

// Does without write_page_start, so it has no header, menu or htmx. The language code picks both
// the lang attribute and the localisation script.
html::Html auth_clerk_page_html(std::string_view language_code, std::string_view publishable_key,
                                const config::PageAssetsConfig& assets) {
  return html::render([&](html::Writer& w) {
    w.raw("<!DOCTYPE html>");
    w.raw(R"~(<html lang=")~");
    w.text(language_code);
    w.raw(R"~("><head><meta charset="UTF-8"><meta name="viewport" content="width=device-width, initial-scale=1.0"><title>Auth</title>)~");
    write_localisation_script(w, language_code);
    // Also writes the closing head tag, which is why body follows at once.
    write_sign_in_script(w, publishable_key, assets);
    // The script stands before the `app` element it looks up; that works because the lookup waits
    // for the window's load event.
    w.raw(R"~(<body style="display: flex; justify-content: center; padding-top: 4rem;"><script>)~");
    // Browsers decode no entities inside a script element, so the source has to go out unchanged.
    w.raw(kSignInScript);
    w.raw(R"~(</script><div id="app"></div></body></html>)~");
  });
}

// Each branch opens a span and a button, closed together at the end. The click handlers and
// `$root` are resolved by the Alpine component around the fragment, `auth()` in the page header,
// so it does nothing useful on its own.
html::Html auth_status_html(const localization::FluentTranslator& translator, bool signed_in) {
  return html::render([&](html::Writer& w) {
    if (signed_in) {
      w.raw(R"~(<span id="logout"><button @click.prevent="onClickSignOut($root)">)~");
      w.text(translator.translate("logout"));
    } else {
      w.raw(R"~(<span id="login"><button @click.prevent="onClickSignIn($root)">)~");
      w.text(translator.translate("login"));
    }
    w.raw("</button></span>");
  });
}

// The closure shares ownership of the config, keeping it alive as long as the handler. The
// coroutine reads it through the closure, so the handler must outlive the awaitable it returns.
http::Handler homepage(std::shared_ptr<const config::AppConfig> config) {
  return [config = std::move(config)](http::Request& request) -> asio::awaitable<http::Response> {
    const auto* translator = translator_of(request);
    if (translator == nullptr) co_return auth::missing_extension_response("FluentTranslator");
    const auto* view = request.extensions().get<request_context::ViewContextPtr>();
    // Two cases are caught: no extension at all, and one whose pointer is empty.
    if (view == nullptr || !*view) co_return auth::missing_extension_response("ViewContext");
    co_return html_page_response(homepage_html(*translator, **view, config->page_assets_config).release());
  };
}

// Needs no view context: the publishable key comes straight from the config, where the home page
// takes it from the view.
http::Handler auth_clerk_page(std::shared_ptr<const config::AppConfig> config) {
  return [config = std::move(config)](http::Request& request) -> asio::awaitable<http::Response> {
    const auto* translator = translator_of(request);
    if (translator == nullptr) co_return auth::missing_extension_response("FluentTranslator");
    co_return html_page_response(
        auth_clerk_page_html(translator->code(), config->clerk_config.publishable_key, config->page_assets_config)
            .release());
  };
}

http::Handler auth_status_fragment() {
  return [](http::Request& request) -> asio::awaitable<http::Response> {
    const auto* translator = translator_of(request);
    if (translator == nullptr) co_return auth::missing_extension_response("FluentTranslator");
    const auto* claims = request.extensions().get<auth::OptionalUserClaims>();
    // A missing extension is an error, while one that is present without claims is an ordinary
    // signed-out visitor, who gets the login button.
    if (claims == nullptr) co_return auth::missing_extension_response("OptionalUserClaims");
    co_return html_page_response(auth_status_html(*translator, claims->claims.has_value()).release());
  };
}

}  // namespace zv::add_offer
