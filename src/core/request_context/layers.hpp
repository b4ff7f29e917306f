#pragma once
// The layers that give page routes their per-request context, in request order: translator,
// client location, language redirect, view context; htmx_request_info goes on single routes.
// Each forwards with its extension attached; only the language redirect ever answers itself.

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/channel/async_mutex.hpp"
#include "lib/http/router.hpp"
#include "lib/ip2location/database.hpp"
#include "src/core/localization/fluent_translator.hpp"
#include "src/core/request_context/client_location.hpp"
#include "src/core/request_context/language.hpp"
#include "src/core/request_context/view_context.hpp"

namespace zv::request_context {

using TranslatorMap = std::unordered_map<std::string, localization::FluentTranslatorPtr>;

struct HtmxRequestInfo {
  bool is_htmx = false;
};

// The IP-geolocation database behind an asynchronous lock, so one lookup runs at a time and a
// waiting request suspends instead of blocking its thread.
class IpLocator {
 public:
  explicit IpLocator(ip2location::Database database) : database_(std::move(database)) {}

  static std::expected<std::shared_ptr<IpLocator>, ip2location::OpenError> open(
      const std::filesystem::path& path,
      std::source_location location = std::source_location::current());

  // The header value must already be visible ASCII (the layer checks before locking).
  boost::asio::awaitable<ClientLocation> locate(std::string_view header_value);

 private:
  ip2location::Database database_;
  channel::AsyncMutex mutex_;
};

// Adds the FluentTranslatorPtr of the first path segment when it is a loaded language code.
http::Layer provide_translator(TranslatorMap translators);

// Adds a ClientLocationPtr, empty unless the header holds one address the database places.
http::Layer resolve_client_location(std::string header_name, std::shared_ptr<IpLocator> locator);

// Without a translator: 303 to "/" + the Accept-Language choice, empty body.
http::Layer redirect_to_language(std::vector<std::string> available_languages,
                                 std::string default_code = std::string(kDefaultLanguage));

// Adds a ViewContextPtr built from the translator, the client location and the request URL;
// adds nothing to a request without a translator (the redirect layer runs first).
http::Layer provide_view_context(std::vector<std::string> available_languages,
                                 std::string publishable_key);

// Adds HtmxRequestInfo: true when an "HX-Request" header is present, whatever its value.
http::Layer htmx_request_info();

}  // namespace zv::request_context
