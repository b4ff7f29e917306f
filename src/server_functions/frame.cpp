/*
 * Serves the function calls over HTTP: a registry pairs each path with a handler, and the handler
 * takes a request through to its answer. It notes two request headers, reads the body, decodes the
 * arguments, awaits the function and writes the result as JSON. A step that fails yields an error
 * value, whose text becomes the body of a 500. Clients that accept HTML get the same answer turned
 * into a redirect. A body refused for its size or slowness skips all this and is answered at once.
 */
#include "src/server_functions/frame.hpp"

#include "lib/http/extract.hpp"
#include "lib/text/text.hpp"
#include "lib/utf8/utf8.hpp"
#include "lib/base64url/base64url.hpp"
#include "src/server_functions/bracket_form.hpp"
#include "src/server_functions/functions.hpp"

#include <fmt/format.h>

#include <cctype>
#include <optional>
#include <variant>

namespace zv::server_functions {

// The kind ends at the first '|'; the message may hold more of them. The same text is the body of
// a 500 and, encoded, the "__err" value of a redirect.
std::string ServerFnError::body() const {
  std::string_view prefix;
  switch (kind) {
    case Kind::Registration: prefix = "Registration|"; break;
    case Kind::Request: prefix = "Request|"; break;
    case Kind::Response: prefix = "Response|"; break;
    case Kind::ServerError: prefix = "ServerError|"; break;
    case Kind::MiddlewareError: prefix = "MiddlewareError|"; break;
    case Kind::Deserialization: prefix = "Deserialization|"; break;
    case Kind::Serialization: prefix = "Serialization|"; break;
    case Kind::Args: prefix = "Args|"; break;
    case Kind::MissingArg: prefix = "MissingArg|"; break;
    case Kind::WrappedServerFn: prefix = "WrappedServerFn|"; break;
  }
  return std::string(prefix) + message;
}

namespace {

using Kind = ServerFnError::Kind;

// What the answer's redirect depends on, read before the call runs.
struct CallHeaders {
  bool accepts_html = false;
  std::optional<std::string> referer;
};

CallHeaders call_headers(const http::Request& request) {
  CallHeaders out;
  if (auto accept = request.header(http::Field::accept))
    out.accepts_html = utf8::repaired(*accept).find("text/html") != std::string::npos;
  if (auto referer = request.header(http::Field::referer)) out.referer = utf8::repaired(*referer);
  return out;
}

// A URL with a scheme, split where the redirect rules change it.
struct AbsoluteUrl {
  std::string before_query;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // Gives nothing for text without a scheme, so a relative target such as "/" is not taken apart
  // and the caller uses it unchanged.
  static std::optional<AbsoluteUrl> parse(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
      return std::nullopt;
    std::string scheme;
    for (char c : text.substr(0, colon)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
      scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    AbsoluteUrl url;
    // The fragment is cut off first, because a '?' behind the '#' belongs to it: "x:p#a?b" has the
    // fragment "a?b" and no query. The colon stands before both marks, since the scheme test lets
    // neither through, so its position still holds in the shortened text.
    if (auto hash = text.find('#'); hash != std::string_view::npos) {
      url.fragment = std::string(text.substr(hash + 1));
      text = text.substr(0, hash);
    }
    if (auto question = text.find('?'); question != std::string_view::npos) {
      url.query = std::string(text.substr(question + 1));
      text = text.substr(0, question);
    }
    url.before_query = std::string(text);
    const bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
    if (special) {
      // These schemes need a host; a URL that ends after it has the path "/".
      auto rest = text.substr(colon + 1);
      if (!rest.starts_with("//")) return std::nullopt;
      const auto slash = rest.find('/', 2);
      // In "//host/p" the slash is at 6 and the host is the 4 characters from 2 on; in "///p" it
      // is at 2, which leaves an empty host and so no URL.
      if (rest.substr(2, slash == std::string_view::npos ? slash : slash - 2).empty()) return std::nullopt;
      if (slash == std::string_view::npos) url.before_query += '/';
    }
    return url;
  }

  std::string text() const {
    std::string out = before_query;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
  }
};

// The form encoding of one query component: letters, digits and "*-._" stay, a space is "+".
std::string form_encode(std::string_view text) {
  std::string out;
  for (char ch : text) {
    // Unsigned, since the ctype calls are undefined for negative values other than EOF and a byte
    // above 0x7F has to come out as two hex digits: 0xC3 gives %C3.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

void append_pair(std::string& query, std::string_view key, std::string_view value) {
  if (!query.empty()) query += '&';
  query += form_encode(key) + "=" + form_encode(value);
}

std::string base64url_padded(std::string_view bytes) {
  auto out = base64url::encode(bytes);
  // The outer remainder turns 4 into 0: 6 characters get two '=', 8 get none.
  out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

// Control characters, line breaks among them, would break up the header line; a tab and bytes from
// 0x80 up pass.
bool valid_header_value(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
  }
  return true;
}

// A plain form post goes back to the page it came from: after a failure with "__path" and
// "__err" added, after a success with earlier ones taken away.
void redirect_form_post(http::Response& response, std::string_view path, const CallHeaders& headers,
                        const ServerFnError* error) {
  // Without a Referer the target is "/", which does not parse: the redirect goes there after a
  // failure too, with no pairs added.
  std::string target = headers.referer.value_or("/");
  if (error) {
    if (auto url = AbsoluteUrl::parse(target)) {
      std::string query = url->query.value_or("");
      append_pair(query, "__path", path);
      append_pair(query, "__err", base64url_padded(error->body()));
      url->query = std::move(query);
      target = url->text();
    }
  } else if (headers.referer) {
    if (auto url = AbsoluteUrl::parse(target)) {
      std::string query;
      // The pairs are read and written anew, so their spelling may change: a space sent as "%20"
      // comes back as "+". The query is set even when no pair is left, and a bare '?' then follows
      // the path.
      for (const auto& [key, value] : http::parse_urlencoded(url->query.value_or("")))
        if (key != "__path" && key != "__err") append_pair(query, key, value);
      url->query = std::move(query);
      target = url->text();
    }
  }
  // A target that cannot go into a header leaves the answer with its own status and no Location.
  if (!valid_header_value(target)) return;
  response.set(http::Field::location, target);
  response.result(http::Status::found);
}

// The JSON of an answer: written for this call, or kept with the answer and sent as it is.
using Json = std::variant<std::string, http::KeptBodyPtr>;

http::Response answer(const http::Request& request, std::expected<Json, ServerFnError> json, std::string_view path,
                      const CallHeaders& headers) {
  http::Response response;
  if (auto* text = json ? std::get_if<std::string>(&*json) : nullptr) {
    response = http::make_response(http::Status::ok, std::move(*text), "application/json");
  } else if (json) {
    response = http::kept_response(request, *std::get<http::KeptBodyPtr>(*json), {.validators = false});
  } else {
    response = http::make_response(http::Status::internal_server_error, json.error().body(), "text/plain");
    response.set("serverfnerror", path);
  }
  // Comes last, as the redirect replaces the status set above; the body and "serverfnerror" stay
  // in the answer.
  if (headers.accepts_html) redirect_form_post(response, path, headers, json ? nullptr : &json.error());
  return response;
}

// The writer holds an error back until finish(), so a string that is not valid UTF-8 shows up only
// here and turns a successful call into a Serialization error.
template <typename T>
std::expected<Json, ServerFnError> encode(const T& value) {
  JsonWriter out;
  write_json(out, value);
  auto text = std::move(out).finish();
  if (!text) return std::unexpected(ServerFnError{Kind::Serialization, std::move(text.error())});
  return Json(std::move(*text));
}

// Written when the answer was made.
std::expected<Json, ServerFnError> encode(const HobbyMatches& value) {
  // Overload resolution prefers this function to the template above for a HobbyMatches, so the
  // list is not written again for the call.
  if (!value.json()) return std::unexpected(ServerFnError{Kind::Serialization, value.json().error()});
  return Json(*value.json());
}

template <typename Args, typename Result>
using Body = FnResult<Result> (*)(const RenderContext&, Args);

// The steps have their own error kinds: bytes that are not UTF-8 give Deserialization, fields that
// do not decode give Args, a result that cannot be written gives Serialization. An error of the
// function itself passes through with the kind it chose.
template <typename Args, typename Result>
asio::awaitable<std::expected<Json, ServerFnError>> run_call(std::string_view body, const RenderContext& context,
                                                                    Body<Args, Result> function) {
  if (auto problem = utf8_problem(body)) co_return std::unexpected(ServerFnError{Kind::Deserialization, *problem});
  auto args = decode_args<Args>(body);
  if (!args) co_return std::unexpected(ServerFnError{Kind::Args, std::move(args.error())});
  auto result = co_await function(context, std::move(*args));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return encode(*result);
}

// A body over its limit, or one that took too long to come, is refused as such (413, 408), not
// as a call that failed.
std::optional<http::Response> refused_body(const std::expected<std::string_view, http::BodyError>& body) {
  // Nothing means go on: the body is there, or the read failed in another way, which is left to
  // the caller.
  if (body || body.error().kind == http::BodyError::Kind::read_failed) return std::nullopt;
  return http::text_response(body.error().status(), body.error().text);
}

// A function whose arguments come URL-encoded in the body.
template <typename Args, typename Result>
ServerFnHandler url_encoded(std::string_view path, Body<Args, Result> function) {
  // The lambda is a coroutine: its captures stay in the handler object and are not copied into the
  // running call, so the handler must outlive the calls it starts. The path is only a view; the
  // registry passes constants, which last as long as the program.
  return [path, function](http::Request& request, const RenderContext& context) -> asio::awaitable<http::Response> {
    const auto headers = call_headers(request);
    auto body = co_await request.read_body();
    std::expected<Json, ServerFnError> json;
    // Goes out without answer(), so even a form post gets the bare status and no redirect.
    if (auto refused = refused_body(body)) co_return std::move(*refused);
    if (!body) {
      json = std::unexpected(ServerFnError{Kind::Deserialization, body.error().text});
    } else {
      json = co_await run_call<Args, Result>(*body, context, function);
    }
    co_return answer(request, std::move(json), path, headers);
  };
}

ServerFnHandler upload(std::string_view path) {
  return [path](http::Request& request, const RenderContext& context) -> asio::awaitable<http::Response> {
    const auto headers = call_headers(request);
    // The whole body first: one without a declared length may still turn out too long.
    auto body = co_await request.read_body();
    if (auto refused = refused_body(body)) co_return std::move(*refused);
    auto result = co_await submit(context, &request);
    auto json = result ? encode(*result) : std::expected<Json, ServerFnError>(std::unexpected(std::move(result.error())));
    co_return answer(request, std::move(json), path, headers);
  };
}

template <typename Result>
using NoArgsBody = FnResult<Result> (*)(const RenderContext&);

// The function is a template parameter, so each instance is an ordinary function that converts to
// the Body pointer url_encoded takes; a lambda with captures could not. The unnamed NoArgs fills
// the place of the arguments.
template <typename Result, NoArgsBody<Result> F>
FnResult<Result> without_args(const RenderContext& context, NoArgs) {
  return F(context);
}

ServerFnEntry entry(std::string_view path, ServerFnHandler handler) {
  return ServerFnEntry{http::Method::post, path, false, std::move(handler)};
}

}  // namespace

// A local static is built once, on the first call, even when several threads arrive together.
const std::vector<ServerFnEntry>& server_fn_registry() {
  static const std::vector<ServerFnEntry> registry = [] {
    std::vector<ServerFnEntry> out;
    // The path goes in twice and must be the same: the entry's copy is for routing, the handler's
    // names the function in "serverfnerror" and "__path".
    out.push_back(entry(kGetUserPath, url_encoded<NoArgs, std::optional<std::string>>(
                                          kGetUserPath, without_args<std::optional<std::string>, get_user>)));
    out.push_back(entry(kGetHobbyPath, url_encoded<GetHobbyArgs, std::optional<Hobby>>(kGetHobbyPath, get_hobby)));
    out.push_back(
        entry(kSearchHobbiesPath, url_encoded<SearchArgs, HobbyMatches>(kSearchHobbiesPath, search_hobbies)));
    out.push_back(
        entry(kSearchGeoPath, url_encoded<SearchArgs, std::vector<ResolvedLocation>>(kSearchGeoPath, search_geo)));
    out.push_back(entry(kReverseGeoPath, url_encoded<ReverseGeoArgs, ResolvedLocation>(kReverseGeoPath, reverse_geo)));
    out.push_back(entry(kGetAddOfferSessionPath, url_encoded<GetAddOfferSessionArgs, std::optional<WizardSession>>(
                                                     kGetAddOfferSessionPath, get_add_offer_session)));
    out.push_back(entry(kAcceptPath, url_encoded<AcceptArgs, std::string>(kAcceptPath, accept)));
    out.push_back(entry(kSearchParentListingsPath,
                        url_encoded<SearchParentListingsArgs, std::vector<RootListingSummary>>(
                            kSearchParentListingsPath, search_parent_listings)));
    out.push_back(entry(kSearchUserHobbyTagsPath,
                        url_encoded<SearchUserHobbyTagsArgs, std::vector<UserHobbyTagSummary>>(
                            kSearchUserHobbyTagsPath, search_user_hobby_tags)));
    out.push_back(
        entry(kPostTypesPath, url_encoded<PostTypesArgs, std::vector<PostTypeSummary>>(kPostTypesPath, post_types)));
    // Spelled out because entry() sets the upload flag to false.
    out.push_back(ServerFnEntry{http::Method::post, kSubmitPath, true, upload(kSubmitPath)});
    out.push_back(entry(kSubmitWithoutImagePath,
                        url_encoded<SubmitArgs, SubmitOutcome>(kSubmitWithoutImagePath, submit_without_image)));
    return out;
  }();
  return registry;
}

}  // namespace zv::server_functions
