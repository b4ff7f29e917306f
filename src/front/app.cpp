/*
 * Renders the site's HTML pages on the server. A request path is matched to a route, a post page's
 * data is loaded, and the document is then rendered synchronously, body before head, because the
 * body's code records title, head elements, status and headers on the shared PageContext.
 * `render_page` does this per request, while KeptPages renders the pages that need no loaded data
 * once per language and answers from those copies. Both depend on the same route matching and
 * language check, so a change to the routing must be carried through to both.
 */
#include "src/front/app.hpp"

#include "lib/html/writer.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "src/core/html_page/html_page.hpp"
#include "src/front/views.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace zv::front {
namespace {

constexpr std::string_view kLeafletCss = "/leaflet@1.9.4/dist/leaflet.css";
constexpr std::string_view kLeafletJs = "/leaflet@1.9.4/dist/leaflet.js";
constexpr std::string_view kClerkJs = "/npm/@clerk/clerk-js@5/dist/clerk.browser.js";

// Builds a Subresource Integrity value: "sha256-" and the base64 of the raw digest. It is computed
// from the local copy, so the file the CDN serves must match that copy byte for byte or browsers
// refuse it. A file that cannot be opened gives an empty string.
std::string sri_sha256(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    log::warn("front::app", "No file {} to compute its integrity digest from", file.string());
    return {};
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return "sha256-" + text::base64_encode({reinterpret_cast<const char*>(digest), length});
}

enum class Route { RootRedirect, Home, SignIn, Language, Post, NoMatch };

// The routes whose page is kept per language, with the page name after the language segment.
constexpr std::array<std::pair<Route, std::string_view>, 3> kKeptRoutes{{
    {Route::Home, ""},
    {Route::SignIn, "auth-clerk.html"},
    {Route::Language, "language.html"},
}};

// The argument must refer to an element of interface_languages() itself: the index is its distance
// from the first element, so a copy of a language would give a meaningless number.
std::size_t language_index(const InterfaceLanguage& language) {
  return static_cast<std::size_t>(&language - interface_languages().data());
}

// The route tree: "" redirects; "{lang}" has auth-clerk.html and, in the shell, "/",
// language.html and post.html; anything else is the shell's fallback.
Route match_route(std::string_view path) {
  if (path == "/") return Route::RootRedirect;
  if (!path.starts_with('/')) return Route::NoMatch;
  auto rest = path.substr(1);
  const auto slash = rest.find('/');
  if (slash == 0) return Route::NoMatch;
  if (slash == std::string_view::npos) return Route::NoMatch;  // "/es" is not routed; links use "/es/"
  // The first segment is not checked here: "/xx/language.html" matches Language whatever xx is,
  // and callers test the language themselves.
  const auto page = rest.substr(slash + 1);
  if (page.empty()) return Route::Home;
  if (page == "auth-clerk.html") return Route::SignIn;
  if (page == "language.html") return Route::Language;
  if (page == "post.html") return Route::Post;
  return Route::NoMatch;
}

// The shape of the path is decided before its language. "/" redirects to the home page of the
// context's language, an unmatched shape gets the not-found page inside the shell, and a matched
// page under an unsupported language gets it without the shell.
void write_routes(html::Writer& w, PageContext& context, const PreparedPage& prepared) {
  const auto route = match_route(context.request().path());
  if (route == Route::RootRedirect) {
    context.redirect(fmt::format("/{}/", context.language().id));
    return;
  }
  if (route == Route::NoMatch) {
    app_shell(w, context, [&](html::Writer& inner) { not_found(inner, context); });
    return;
  }
  if (!is_supported_language(path_language_segment(context.request().path()).value_or(""))) {
    not_found(w, context);
    return;
  }
  switch (route) {
    case Route::SignIn: sign_in_page(w, context); break;
    case Route::Home: app_shell(w, context, [&](html::Writer& inner) { home_page(inner, context); }); break;
    case Route::Language: app_shell(w, context, [&](html::Writer& inner) { language_page(inner, context); }); break;
    case Route::Post:
      app_shell(w, context, [&](html::Writer& inner) {
        // `prepare_page` fills this under the same route and language test; the check covers a
        // document rendered without that step.
        if (prepared.post) post::post_page(inner, context, *prepared.post);
      });
      break;
    default: break;
  }
}

// The application root: the stylesheet, the router view's "/auth.js", the application title,
// then the routed page.
void write_app(html::Writer& w, PageContext& context, const PreparedPage& prepared) {
  // Starts from empty metadata and status 200, which the routed page may then change. Resetting
  // after write_routes would lose what the page set.
  context.metadata() = {};
  context.set_status(http::Status::ok);
  context.metadata().head.push_back({HeadElement::Kind::Stylesheet, context.assets().bundle_css});
  context.metadata().head.push_back({HeadElement::Kind::Script, "/auth.js"});
  context.metadata().title = context.tr("app-name");
  write_routes(w, context, prepared);
}

void write_head_element(html::Writer& w, const HeadElement& element) {
  if (element.kind == HeadElement::Kind::Stylesheet) {
    w.raw(R"(<link rel="stylesheet" href=")");
    w.text(element.href);
    w.raw(R"(">)");
  } else {
    w.raw(R"(<script src=")");
    w.text(element.href);
    w.raw(R"("></script>)");
  }
}

}  // namespace

// Lists the same pages that match_route recognizes, so a page added there needs its pattern here
// too.
std::vector<std::string_view> app_route_patterns() {
  return {"/", "/{lang}/", "/{lang}/auth-clerk.html", "/{lang}/language.html", "/{lang}/post.html"};
}

// Returns the value of the first "js" line: "js: Ab3_x" gives "Ab3_x". Lines without a colon or
// with another key are skipped. The first js line is final, so an empty or unsuitable hash there
// gives nullopt even when a later js line would do.
std::optional<std::string> read_bundle_hash(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos || text::trim(std::string_view(line).substr(0, colon)) != "js") continue;
    const auto hash = text::trim(std::string_view(line).substr(colon + 1));
    // The hash becomes part of a path: only letters, digits, "-" and "_".
    const bool plain = !hash.empty() && std::ranges::all_of(hash, [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    });
    return plain ? std::optional<std::string>(std::string(hash)) : std::nullopt;
  }
  return std::nullopt;
}

// Falls back to the working directory when /proc/self/exe cannot be read.
std::filesystem::path program_directory() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : exe.parent_path();
}

// With pkg_dir "pkg" and output_name "app" the script is "/pkg/app.js", or "/pkg/app.Ab3_x.js"
// once the hash Ab3_x has been read. A missing hash is logged and does not stop startup; the
// stylesheet keeps its plain name either way.
ShellAssets build_shell_assets(const SiteSettings& site, const std::filesystem::path& program_dir) {
  ShellAssets assets;
  const auto base = fmt::format("/{}/{}", site.pkg_dir, site.output_name);
  assets.bundle_js = base + ".js";
  if (site.hash_files) {
    const auto file = program_dir / site.hash_file_name;
    if (auto hash = read_bundle_hash(file)) {
      assets.bundle_js = fmt::format("{}.{}.js", base, *hash);
      assets.bundle_js_hashed = true;
    } else {
      log::error("front::app", "No bundle hash in {}; serving the plain bundle name", file.string());
    }
  }
  assets.bundle_css = base + ".css";
  assets.leaflet_css = fmt::format("{}{}", site.cdn_base, kLeafletCss);
  assets.leaflet_js = fmt::format("{}{}", site.cdn_base, kLeafletJs);
  const std::filesystem::path root(site.site_root);
  // The leading slash has to go: joining an absolute path to a filesystem path would discard the
  // root.
  assets.leaflet_css_integrity = sri_sha256(root / kLeafletCss.substr(1));
  assets.leaflet_js_integrity = sri_sha256(root / kLeafletJs.substr(1));
  assets.clerk_js = fmt::format("{}{}", site.clerk_script_host, kClerkJs);
  assets.map_tile_url_template = site.map_tile_url_template;
  return assets;
}

std::string format_title(std::string_view title) { return fmt::format("{} — Zelvora", title); }

// Loads data just for a post page in a supported language, the condition under which write_routes
// renders it; for other requests it finishes without awaiting anything.
boost::asio::awaitable<PreparedPage> prepare_page(const PageContext& context) {
  PreparedPage prepared;
  const auto path = context.request().path();
  if (match_route(path) == Route::Post && is_supported_language(path_language_segment(path).value_or(""))) {
    prepared.post = co_await post::prepare_post_page(context);
  }
  co_return prepared;
}

std::string render_document(PageContext& context, const PreparedPage& prepared) {
  // The body runs first: what it registers goes into the head.
  const html::Html body = html::render([&](html::Writer& w) { write_app(w, context, prepared); });
  const auto& assets = context.assets();
  const auto& language = context.language();
  return html::render_pieces([&](html::Writer& w) {
    w.raw(R"(<!DOCTYPE html><html lang=")");
    w.text(language.id);
    w.raw(R"(" dir=")");
    w.text(language.dir);
    w.raw(R"("><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1"><link rel="modulepreload" href=")");
    w.text(assets.bundle_js);
    w.raw(R"("><script type="module" src=")");
    w.text(assets.bundle_js);
    // The bundle imports its language's messages from beside itself; fetched with it.
    w.raw(R"("></script><link rel="modulepreload" href=")");
    // Keeps the bundle path up to its last slash: "/pkg/app.Ab3_x.js" with language "es" gives
    // "/pkg/messages/es.js".
    w.text(fmt::format("{}messages/{}.js", assets.bundle_js.substr(0, assets.bundle_js.rfind('/') + 1), language.id));
    w.raw(R"("><!--HEAD-->)");
    for (const auto& element : context.metadata().head) write_head_element(w, element);
    if (const auto& title = context.metadata().title) {
      w.raw("<title>");
      w.text(format_title(*title));
      w.raw("</title>");
    }
    w.raw(R"(<link crossorigin="" integrity=")");
    w.text(assets.leaflet_css_integrity);
    w.raw(R"(" rel="stylesheet" href=")");
    w.text(assets.leaflet_css);
    w.raw(R"("><script crossorigin="" integrity=")");
    w.text(assets.leaflet_js_integrity);
    w.raw(R"(" src=")");
    w.text(assets.leaflet_js);
    w.raw(R"("></script><script async crossorigin="anonymous" data-clerk-publishable-key=")");
    w.text(context.app_state().publishable_key);
    w.raw(R"(" src=")");
    w.text(assets.clerk_js);
    w.raw(R"(" type="text/javascript"></script></head><body>)");
    w.html(body);
    w.raw("</body></html>");
  });
}

// Headers of an earlier redirect are removed first, so the last call decides the target. A client
// that accepts text/html gets a 302; for others the status stays as it was and an empty
// `serverfnredirect` header accompanies `location`.
void PageContext::redirect(std::string_view path) {
  auto& headers = response_.headers;
  std::erase_if(headers, [](const auto& h) {
    return boost::beast::iequals(h.first, "location") || boost::beast::iequals(h.first, "serverfnredirect");
  });
  headers.emplace_back("location", std::string(path));
  const auto accept = request_->header(http::Field::accept);
  if (accept && accept->find("text/html") != std::string_view::npos) {
    status_ = http::Status::found;
  } else {
    headers.emplace_back("serverfnredirect", "");
  }
}

boost::asio::awaitable<http::Response> render_page(const http::Request& request,
                                                   const server_functions::AppState& app_state,
                                                   const ShellAssets& assets) {
  PageContext context(request, app_state, assets);
  const auto prepared = co_await prepare_page(context);
  auto body = render_document(context, prepared);
  // Status and headers are read after rendering, because a redirect sets them while the body is
  // being written.
  auto response = http::html_response(std::move(body), context.status());
  for (const auto& [name, value] : context.response().headers) response.insert(name, value);
  // The post page hands the stored session over in its body.
  if (prepared.post) set_no_store(response);
  co_return response;
}

// routed_ is indexed by position in kKeptRoutes and then by language, and not_found_ by language,
// both in the order of interface_languages(). `find` relies on these orders, so the loops must not
// skip an entry.
KeptPages::KeptPages(const server_functions::AppState& app_state, const ShellAssets& assets) {
  // A page as a request for it renders: none of these runs a server function, so rendering
  // needs no io.
  auto render = [&](const http::Request& request) {
    PageContext context(request, app_state, assets);
    auto body = render_document(context);
    return Page{context.status(), std::make_shared<const http::KeptBody>(
                                      std::move(body), http::KeptBodyOptions{.content_type = "text/html; charset=utf-8"})};
  };
  for (const auto& [route, page_name] : kKeptRoutes) {
    auto& pages = routed_.emplace_back();
    for (const auto& language : interface_languages())
      pages.push_back(render(http::Request(http::Method::get, fmt::format("/{}/{}", language.id, page_name))));
  }
  for (const auto& language : interface_languages()) {
    // An unsupported segment; the page's language comes from the request's other headers.
    http::Request request(http::Method::get, "/-/");
    request.set_header("accept-language", language.id);
    not_found_.push_back(render(request));
  }
}

http::Response KeptPages::answer(const http::Request& request, const Page& page) {
  // A page as rendered carries no validators either.
  return http::kept_response(request, *page.body, {.status = page.status, .validators = false});
}

// Gives nullopt when no copy is kept: for the root redirect, an unmatched path, and a post page in
// a supported language. A post path under an unsupported language still gets the kept not-found
// page.
std::optional<http::Response> KeptPages::find(const http::Request& request) const {
  const auto path = request.path();
  const auto route = match_route(path);
  if (route == Route::RootRedirect || route == Route::NoMatch) return std::nullopt;
  const auto segment = path_language_segment(path).value_or("");
  // The same choice as write_routes: an unsupported segment answers not-found for every page.
  if (!is_supported_language(segment)) return answer(request, not_found_[language_index(detect_language(request))]);
  // The support check above is what allows match_language to be dereferenced. Post has no entry in
  // kKeptRoutes, so it falls out of the loop.
  for (std::size_t i = 0; i < kKeptRoutes.size(); ++i)
    if (kKeptRoutes[i].first == route) return answer(request, routed_[i][language_index(*match_language(segment))]);
  return std::nullopt;
}

}  // namespace zv::front
