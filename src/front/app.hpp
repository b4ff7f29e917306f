#pragma once
// The front end's document: the shell around the application root, whose router maps the path
// to a page (the language segment first), and the answer "App server" sends for it.

#include "lib/http/kept_body.hpp"
#include "lib/http/message.hpp"
#include "src/core/site_settings/site_settings.hpp"
#include "src/front/render_context.hpp"
#include "src/front/views/post/post_page.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::front {

// The page paths of the route tree, as router patterns.
std::vector<std::string_view> app_route_patterns();

// The hash of the bundle's script from a hash file: the line "js: <hash>" (other kinds are
// ignored); none when the file or the line is missing or the hash is not a plain token.
std::optional<std::string> read_bundle_hash(const std::filesystem::path& file);

// The directory of the running program, where the build puts the hash file.
std::filesystem::path program_directory();

// The shell's asset hrefs from the site settings; the map library's digests are those of the
// files under the site root (empty, with a warning, when a file is missing). With hashed file
// names on, the bundle's script carries the hash read from the hash file in `program_dir`.
ShellAssets build_shell_assets(const SiteSettings& site, const std::filesystem::path& program_dir = program_directory());

// "{T} — Zelvora".
std::string format_title(std::string_view title);

// What a page's views read of its in-place server functions, awaited before the markup is
// written once.
struct PreparedPage {
  std::optional<post::PostPageData> post;
};
boost::asio::awaitable<PreparedPage> prepare_page(const PageContext& context);

// Renders the whole document for the request's path into `context` and returns it.
std::string render_document(PageContext& context, const PreparedPage& prepared = {});

// The answer for a page: the document with the context's status and headers.
boost::asio::awaitable<http::Response> render_page(const http::Request& request,
                                                   const server_functions::AppState& app_state,
                                                   const ShellAssets& assets);

// The pages that depend on nothing but their route and language, rendered once when made: the
// home, sign-in and language pages in each language, and the not-found page that a page route
// under an unsupported language segment answers (in the language the request asks for). The
// post page, "/" and paths no route has are rendered per request.
class KeptPages {
 public:
  KeptPages(const server_functions::AppState& app_state, const ShellAssets& assets);

  // The kept answer to the request, equal to what `render_page` answers (behind the compression
  // layer: in the coding it picks, compressed once); none when its page is not kept.
  std::optional<http::Response> find(const http::Request& request) const;

 private:
  struct Page {
    http::Status status = http::Status::ok;
    http::KeptBodyPtr body;  // with its compressed forms, each made on first use
  };
  static http::Response answer(const http::Request& request, const Page& page);

  // [route][language], in the order of interface_languages().
  std::vector<std::vector<Page>> routed_;
  std::vector<Page> not_found_;  // by language
};

}  // namespace zv::front
