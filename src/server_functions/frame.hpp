#pragma once
// The server-function frame: the error value of a call, the registry of the twelve functions
// under "/api/" that "App server" routes from, and the HTTP side of a call (reading and
// decoding the body, the JSON answer, the error answer and the redirect of plain form posts).

#include "lib/http/message.hpp"
#include "src/server_functions/services.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::server_functions {

struct ServerFnError {
  enum class Kind {
    Registration,
    Request,
    Response,
    ServerError,
    MiddlewareError,
    Deserialization,
    Serialization,
    Args,
    MissingArg,
    WrappedServerFn,
  };
  Kind kind = Kind::ServerError;
  std::string message;

  // The error body: the kind's prefix ("ServerError|") and the message.
  std::string body() const;
  bool operator==(const ServerFnError&) const = default;
};

template <typename T>
using FnResult = asio::awaitable<std::expected<T, ServerFnError>>;

inline constexpr std::string_view kGetUserPath = "/api/get_user9557415212445028334";
inline constexpr std::string_view kGetHobbyPath = "/api/get_hobby6665506203475934608";
inline constexpr std::string_view kSearchHobbiesPath = "/api/search_hobbies6665506203475934608";
inline constexpr std::string_view kSearchGeoPath = "/api/search_geo12252062843470909443";
inline constexpr std::string_view kReverseGeoPath = "/api/reverse_geo12252062843470909443";
inline constexpr std::string_view kGetAddOfferSessionPath = "/api/get_add_offer_session7736446014265609810";
inline constexpr std::string_view kAcceptPath = "/api/accept7736446014265609810";
inline constexpr std::string_view kSearchParentListingsPath = "/api/search_parent_listings7736446014265609810";
inline constexpr std::string_view kSearchUserHobbyTagsPath = "/api/search_user_hobby_tags7736446014265609810";
inline constexpr std::string_view kPostTypesPath = "/api/post_types7736446014265609810";
inline constexpr std::string_view kSubmitPath = "/api/submit7736446014265609810";
inline constexpr std::string_view kSubmitWithoutImagePath = "/api/submit_without_image7736446014265609810";

// Answers one HTTP call of a function; the context carries the request's services and
// collects the headers they add.
using ServerFnHandler = std::function<asio::awaitable<http::Response>(http::Request&, const RenderContext&)>;

struct ServerFnEntry {
  http::Method method = http::Method::post;
  std::string_view path;
  // The body is an upload (multipart), read by the function itself under the upload limit.
  bool upload = false;
  ServerFnHandler handler;
};

// The twelve functions, filled on first use (before the routes are built) and never changed.
const std::vector<ServerFnEntry>& server_fn_registry();

}  // namespace zv::server_functions
