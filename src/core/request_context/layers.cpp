/*
 * Request layers that work out language, visitor place and view data before a handler runs. They
 * pass results along in the request's extensions, so order matters: the translator layer has to
 * run before the redirect and the view context, and the client location before the view context if
 * the place is to be filled in. Each layer calls next once, except the redirect, which may answer
 * by itself.
 */
#include "src/core/request_context/layers.hpp"

#include <utility>

#include "lib/http/extract.hpp"

namespace zv::request_context {

namespace asio = boost::asio;

namespace {

// The text after the path's last "/", decoded so that writing it as a segment does not
// escape its escapes a second time; a segment that does not decode is kept as it came.
std::string last_path_segment(std::string_view path) {
  // "/en/a%20b" gives "a b", and a path ending in "/" gives an empty segment.
  const auto slash = path.rfind('/');
  const std::string_view raw = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (auto decoded = http::percent_decode(raw)) return std::move(*decoded);
  return std::string(raw);
}

}  // namespace

std::expected<std::shared_ptr<IpLocator>, ip2location::OpenError> IpLocator::open(
    const std::filesystem::path& path, std::source_location location) {
  auto database = ip2location::Database::open(path, location);
  if (!database) return std::unexpected(std::move(database.error()));
  return std::make_shared<IpLocator>(std::move(*database));
}

asio::awaitable<ClientLocation> IpLocator::locate(std::string_view header_value) {
  // The guard lives until the coroutine ends, so the whole lookup runs under the lock and callers
  // sharing this locator use the database one at a time.
  auto guard = co_await mutex_.lock();
  co_return locate_client(database_, header_value);
}

http::Layer provide_translator(TranslatorMap translators) {
  // Captures live in the lambda object, not in the coroutine it starts, so the stored layer must
  // outlive the requests running through it. The same holds for the other layers with captures.
  return [translators = std::move(translators)](http::Request& request,
                                                http::Next next) -> asio::awaitable<http::Response> {
    const std::string_view segment = first_path_segment(request.path());
    if (is_language_segment(segment)) {
      // A well-formed code with no translator, such as "xx", is not an error here: the request
      // goes on without one, and the redirect layer can then act on it.
      if (auto it = translators.find(std::string(segment)); it != translators.end())
        request.extensions().insert<localization::FluentTranslatorPtr>(it->second);
    }
    co_return co_await next(request);
  };
}

http::Layer resolve_client_location(std::string header_name, std::shared_ptr<IpLocator> locator) {
  return [header_name = std::move(header_name), locator = std::move(locator)](
             http::Request& request, http::Next next) -> asio::awaitable<http::Response> {
    ClientLocation location;
    const auto value = request.header(std::string_view(header_name));
    if (value && is_visible_ascii(*value)) location = co_await locator->locate(*value);
    // Inserted even when the header is missing or unreadable, so later code finds an empty
    // location instead of no entry.
    request.extensions().insert<ClientLocationPtr>(
        std::make_shared<const ClientLocation>(std::move(location)));
    co_return co_await next(request);
  };
}

http::Layer redirect_to_language(std::vector<std::string> available_languages,
                                 std::string default_code) {
  return [available = std::move(available_languages), default_code = std::move(default_code)](
             http::Request& request, http::Next next) -> asio::awaitable<http::Response> {
    const auto* translator = request.extensions().get<localization::FluentTranslatorPtr>();
    // Two checks: the entry may be missing, or present but holding a null pointer.
    if (translator && *translator) co_return co_await next(request);
    const std::string code =
        choose_language(request.header(http::Field::accept_language), available, default_code);
    // The rest of the chain does not run. The target is just the language root, so the requested
    // path and query are not carried over: "/about" with "es" chosen goes to "/es".
    co_return http::see_other("/" + code);
  };
}

http::Layer provide_view_context(std::vector<std::string> available_languages,
                                 std::string publishable_key) {
  return [available = std::move(available_languages), key = std::move(publishable_key)](
             http::Request& request, http::Next next) -> asio::awaitable<http::Response> {
    // Without a translator there is no language to link from; the handler that needs the
    // view context then fails on the missing extension.
    const auto* translator = request.extensions().get<localization::FluentTranslatorPtr>();
    if (!translator || !*translator) co_return co_await next(request);
    const auto* location = request.extensions().get<ClientLocationPtr>();
    // Stands in when the location layer did not run. Both sides of the choice below are const
    // objects of the same type, so choosing copies neither.
    const ClientLocation empty;
    const page_url::QueryPairs query = http::query_pairs(request);
    const std::string page = last_path_segment(request.path());
    ViewContext context = build_view_context(
        {.language_code = (*translator)->code(),
         .page = page,
         .query = query,
         .location = location && *location ? **location : empty},
        available, key);
    // Stored as a shared pointer to const: later readers can keep it but not change it.
    request.extensions().insert<ViewContextPtr>(
        std::make_shared<const ViewContext>(std::move(context)));
    co_return co_await next(request);
  };
}

http::Layer htmx_request_info() {
  return [](http::Request& request, http::Next next) -> asio::awaitable<http::Response> {
    request.extensions().insert(
        HtmxRequestInfo{.is_htmx = request.header(std::string_view("HX-Request")).has_value()});
    co_return co_await next(request);
  };
}

}  // namespace zv::request_context
