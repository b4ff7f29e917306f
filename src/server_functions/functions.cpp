/*
 * Does the work of the server functions in coroutines of one shape: write a log line, answer input
 * that is too short at once, await a service reached through the context, and pass its result on.
 * Services report failure as plain text, which becomes an error of kind ServerError here. An empty
 * list or a missing user is a success, not an error. Two functions end in the same submit call of
 * the session service, one of them after reading a picture from the request's multipart body.
 */
#include "src/server_functions/functions.hpp"

#include "lib/error/error.hpp"
#include "lib/http/extract.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "lib/utf8/utf8.hpp"

namespace zv::server_functions {

namespace {

constexpr std::string_view kAuthTarget = "common::server_functions::auth";
constexpr std::string_view kHobbyTarget = "common::server_functions::hobby";
constexpr std::string_view kLocationTarget = "common::server_functions::location";
constexpr std::string_view kAddOfferTarget = "common::server_functions::add_offer";

ServerFnError server_error(std::string text) { return {ServerFnError::Kind::ServerError, std::move(text)}; }

// A service's failure becomes ServerError with its text.
template <typename T>
std::expected<T, ServerFnError> from_service(std::expected<T, std::string> result) {
  // The parameter is taken by value, so both the error text and the value can be moved out.
  if (!result) return std::unexpected(server_error(std::move(result.error())));
  return std::move(*result);
}
std::expected<std::monostate, ServerFnError> from_service(std::expected<void, std::string> result) {
  if (!result) return std::unexpected(server_error(std::move(result.error())));
  return std::monostate{};
}

// Searches by fragment want two characters once white space is trimmed off both ends.
bool long_enough(std::string_view fragment) { return utf8::scalar_count(utf8::trim_white_space(fragment)) >= 2; }

// The picture of a submit: the first part named "image", which must be WebP, and the
// `session_id` part sent before it, if any (parts after the picture are never read).
struct SubmitParts {
  std::string bytes;
  std::string session_id;
};

// The pointer is used across an await, so the request must live until the read is done. The loop
// ends at the first part named "image", whether it is accepted or not; other names are passed
// over.
asio::awaitable<std::expected<SubmitParts, std::string>> read_image(http::Request* request) {
  const std::string missing_payload = "Multipart payload is missing";
  if (request == nullptr) co_return std::unexpected(missing_payload);
  auto multipart = co_await http::read_multipart(*request);
  if (!multipart) co_return std::unexpected(missing_payload);
  SubmitParts out;
  for (;;) {
    // Two layers give three outcomes: an error, an empty optional after the last part, or a part.
    auto field = multipart->next_field();
    if (!field) co_return std::unexpected(std::move(field.error().text));
    if (!*field) co_return std::unexpected(std::string("Multipart field `image` is missing"));
    // Refers into `field`, which lasts for one round of the loop, so what is kept has to be copied
    // out.
    const auto& part = **field;
    if (part.name() == "session_id") {
      auto id = part.bytes();
      if (!id) co_return std::unexpected(std::move(id.error().text));
      // A later `session_id` replaces an earlier one: ids a and b ahead of the picture leave b.
      out.session_id = std::string(*id);
      continue;
    }
    if (part.name() != "image") continue;
    if (!part.content_type()) co_return std::unexpected(std::string("Multipart field `image` is missing content type"));
    if (*part.content_type() != "image/webp")
      co_return std::unexpected(fmt::format("Unsupported image content type: {}", *part.content_type()));
    auto bytes = part.bytes();
    if (!bytes) co_return std::unexpected(std::move(bytes.error().text));
    out.bytes = std::string(*bytes);
    co_return out;
  }
}

}  // namespace

// from_service does not fit here, since the value changes from a user to a name. Three outcomes
// stay apart: a failed lookup is an error, nobody signed in is a success with an empty optional,
// and a user gives the display name.
FnResult<std::optional<std::string>> get_user(const RenderContext& context) {
  log::info(kAuthTarget, "get_user");
  const auto& auth = context.services().auth;
  auto user = co_await auth->get_user(context);
  if (!user) co_return std::unexpected(server_error(std::move(user.error())));
  if (!*user) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(auth::user_display_name(**user));
}

// The context is held by reference and the arguments by value: the coroutine keeps its own
// arguments over the await, but the caller must keep the context alive until the result is in. The
// same goes for the functions below.
FnResult<std::optional<Hobby>> get_hobby(const RenderContext& context, GetHobbyArgs args) {
  log::info(kHobbyTarget, "get_hobby ({}) {}", args.lang, args.id);
  const auto& hobby = context.services().hobby;
  auto result = co_await hobby->get(args.lang, args.id);
  co_return from_service(std::move(result));
}

FnResult<HobbyMatches> search_hobbies(const RenderContext& context, SearchArgs args) {
  log::info(kHobbyTarget, "search_hobbies ({}) \"{}\"", args.lang, args.query);
  // Only a query of no characters stops here; one of blanks goes on to the service, unlike in the
  // searches by fragment, which trim before they count.
  if (args.query.empty()) co_return HobbyMatches{};
  const auto& hobby = context.services().hobby;
  auto result = co_await hobby->search(args.lang, args.query);
  co_return from_service(std::move(result));
}

FnResult<std::vector<ResolvedLocation>> search_geo(const RenderContext& context, SearchArgs args) {
  log::info(kLocationTarget, "search_geo ({}) \"{}\"", args.lang, args.query);
  if (args.query.empty()) co_return std::vector<ResolvedLocation>{};
  const auto& geo = context.services().geo;
  auto result = co_await geo->search(args.lang, args.query);
  co_return from_service(std::move(result));
}

FnResult<ResolvedLocation> reverse_geo(const RenderContext& context, ReverseGeoArgs args) {
  log::info(kLocationTarget, "reverse_geo ({}): {}, {}", args.lang, text::plain_decimal(args.lat), text::plain_decimal(args.lng));
  const auto& geo = context.services().geo;
  auto result = co_await geo->reverse(args.lang, args.lat, args.lng);
  co_return from_service(std::move(result));
}

namespace {
// An empty id names none: the cookie's.
std::optional<std::string> named_session(std::string id) {
  if (id.empty()) return std::nullopt;
  return id;
}
}  // namespace

FnResult<std::optional<WizardSession>> get_add_offer_session(const RenderContext& context, GetAddOfferSessionArgs args) {
  log::info(kAddOfferTarget, "get_add_offer_session");
  const auto& session = context.services().add_offer_session;
  auto result = co_await session->get(context, named_session(std::move(args.session_id)));
  co_return from_service(std::move(result));
}

FnResult<std::string> accept(const RenderContext& context, AcceptArgs args) {
  // Logged ahead of the update, which moves the command away.
  log::info(kAddOfferTarget, "accept: {}", debug_text(args.command));
  const auto& session = context.services().add_offer_session;
  auto result = co_await session->update(context, std::move(args.command), named_session(std::move(args.session_id)));
  co_return from_service(std::move(result));
}

FnResult<std::vector<RootListingSummary>> search_parent_listings(const RenderContext& context,
                                                                 SearchParentListingsArgs args) {
  log::info(kAddOfferTarget, "search_parent_listings: {}", quote_debug(args.title_fragment));
  // Characters are counted, not bytes: " é " has one and gives an empty list, " ab " has two and
  // is searched. The trimming serves the count alone; the service gets the fragment with its
  // blanks.
  if (!long_enough(args.title_fragment)) co_return std::vector<RootListingSummary>{};
  const auto& describe = context.services().describe;
  auto result = co_await describe->search_parent_listings(context, std::move(args.title_fragment));
  co_return from_service(std::move(result));
}

FnResult<std::vector<UserHobbyTagSummary>> search_user_hobby_tags(const RenderContext& context,
                                                                  SearchUserHobbyTagsArgs args) {
  log::info(kAddOfferTarget, "search_user_hobby_tags: {}", quote_debug(args.name_fragment));
  if (!long_enough(args.name_fragment)) co_return std::vector<UserHobbyTagSummary>{};
  const auto& describe = context.services().describe;
  // Each move takes a different member of args, so the order in which they are evaluated does not
  // matter.
  auto result = co_await describe->search_user_hobby_tags(context, std::move(args.name_fragment), std::move(args.language_code),
                                                          named_session(std::move(args.session_id)));
  co_return from_service(std::move(result));
}

FnResult<std::vector<PostTypeSummary>> post_types(const RenderContext& context, PostTypesArgs args) {
  log::info(kAddOfferTarget, "post_types: {}", quote_debug(args.language_code));
  const auto& describe = context.services().describe;
  // The service gets the language code alone; the context serves only to reach it.
  auto result = co_await describe->post_types(std::move(args.language_code));
  co_return from_service(std::move(result));
}

FnResult<SubmitOutcome> submit(const RenderContext& context, http::Request* request) {
  log::info(kAddOfferTarget, "submit");
  // The picture is read before the session service is touched, so a missing part or a wrong type
  // fails the call with nothing submitted. read_image reports plain text, hence the wrapping in
  // ServerError.
  auto image = co_await read_image(request);
  if (!image) co_return std::unexpected(server_error(std::move(image.error())));
  const auto& session = context.services().add_offer_session;
  std::optional<std::string> picture(std::move(image->bytes));
  auto result = co_await session->submit(context, std::move(picture), named_session(std::move(image->session_id)));
  co_return from_service(std::move(result));
}

FnResult<SubmitOutcome> submit_without_image(const RenderContext& context, SubmitArgs args) {
  log::info(kAddOfferTarget, "submit_without_image");
  const auto& session = context.services().add_offer_session;
  // The empty optional tells the shared submit call that there is no picture; an image part of
  // zero bytes is different, as submit() passes it on as a filled optional.
  std::optional<std::string> no_picture;
  auto result = co_await session->submit(context, std::move(no_picture), named_session(std::move(args.session_id)));
  co_return from_service(std::move(result));
}

}  // namespace zv::server_functions
