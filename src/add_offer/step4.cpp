/*
 * Handles the post that ends the wizard. The handler checks the translator and the claims, syncs
 * the user, reads the body within its limit, parses the form, has a picture processed if one came,
 * and publishes under the session id from the cookie. Any of these stages can end the request
 * early. Form, picture and publication errors share one mapping from Step4Error to an answer.
 * Success sends the completion fragment and clears the cookie.
 */
#include "src/add_offer/step4.hpp"

#include "lib/html/writer.hpp"
#include "lib/log/log.hpp"
#include "src/add_offer/session_cookie.hpp"
#include "src/add_offer/step_handler.hpp"
#include "src/auth/layers.hpp"
#include "src/auth/user_sync.hpp"
#include "src/core/html_page/html_page.hpp"
#include "src/core/telemetry/http_trace.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <variant>

namespace zv::add_offer {
namespace {

namespace asio = boost::asio;
using localization::FluentTranslator;

constexpr std::string_view kStep4Target = "server::add_offer::steps::step4";
constexpr std::string_view kHandlersTarget = "server::add_offer::route_handlers";
// The order matters: parse_step4_form pairs these names by index with the form's four crop
// members, and of several missing fields it reports the one that comes first here.
constexpr std::array<std::string_view, 4> kCropFields{"crop_x", "crop_y", "crop_width", "crop_height"};

using Bytes = std::shared_ptr<const std::string>;
using Value = std::variant<Bytes, std::string>;

AppError field_error(std::string field, std::string message) {
  return AppError::custom_validation(std::move(field), std::move(message));
}

// image_content_type is among the text fields, so a part of that name can override the type taken
// from the picture part's own header.
bool is_text_field(std::string_view name) {
  return name == "image_content_type" || std::find(kCropFields.begin(), kCropFields.end(), name) != kCropFields.end();
}

}  // namespace

// Checks the sign by hand, lets from_chars read the number and accepts it only if the whole text
// was used up. "1,5" stops at the comma and gives nothing.
std::optional<float> parse_f32(std::string_view text) {
  std::string_view rest = text;
  // from_chars does not accept a leading plus, so one is removed here. After that rest is shorter
  // than text, which is how the check below refuses "+-1" while it lets "-1" through.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  // from_chars takes one '-' of its own; a second sign or "nan(...)" is not Rust's syntax.
  if (rest.empty() || rest.front() == '+' || (rest.front() == '-' && (rest.size() != text.size() || rest.size() == 1 ||
                                                                      rest[1] == '+' || rest[1] == '-')) ||
      rest.find('(') != std::string_view::npos)
    return std::nullopt;
  float value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value, std::chars_format::general);
  // Comes before the range check because from_chars reports where the number ended even when it is
  // out of range. "1e39" is used up and goes on to become inf, while "1e39x" is refused here.
  if (end != rest.data() + rest.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // The syntax was whole; strtof gives the saturated value (inf, or 0 / the nearest subnormal).
    const std::string copy(rest);
    // strtof needs a terminating null, which a string_view does not promise, hence the copy.
    return std::strtof(copy.c_str(), nullptr);
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// Works in two passes: the parts are first collected by name and judged together afterwards,
// because the crop fields may come before or after the picture. A read error or a wrong file type
// ends the first pass at once.
std::expected<std::optional<Step4FormData>, AppError> parse_step4_form(http::Multipart& multipart) {
  std::map<std::string, Value, std::less<>> values;
  while (true) {
    auto next = multipart.next_field();
    if (!next) return std::unexpected(field_error("_multipart_field_error",
                                                  fmt::format("Error processing a multipart field: {}", next.error().text)));
    // An empty optional inside a good result marks the end of the parts; a failed read was handled
    // just above.
    if (!*next) break;
    const http::MultipartField& field = **next;
    const std::string name = field.name().value_or("");
    if (name == "image_file") {
      auto bytes = field.bytes();
      if (!bytes)
        return std::unexpected(field_error("image_file", fmt::format("Failed to read image file bytes: {}", bytes.error().text)));
      // Browsers send an empty part for a file input left blank. It is skipped before the type
      // check, because its type need not be an image type.
      if (bytes->empty()) continue;
      const auto& type = field.content_type();
      if (!type || !type->starts_with("image/"))
        return std::unexpected(field_error("image_file",
                                           "File must be an image. If you opt not to upload an image, please leave this "
                                           "field empty or unselected."));
      values.insert_or_assign("image_file", std::make_shared<const std::string>(*bytes));
      // The text field of the same name uses this key too, so whichever non-empty part comes last
      // decides the type.
      values.insert_or_assign("image_content_type", *type);
    } else if (is_text_field(name)) {
      auto text = field.text();
      if (!text) return std::unexpected(field_error(name, fmt::format("Failed to read {} as text: {}", name, text.error().text)));
      // An empty value does not overwrite an earlier one. If it is the only one, the field counts
      // as missing, so the user reads "is required" and not "must be a number".
      if (!text->empty()) values.insert_or_assign(name, std::move(*text));
    }
    // Any other part is skipped: its content was already taken off the body.
  }

  const auto file = values.find("image_file");
  if (file == values.end()) return std::optional<Step4FormData>();
  Step4FormData form;
  form.image_file = std::get<Bytes>(file->second);
  const auto type = values.find("image_content_type");
  if (type == values.end()) return std::unexpected(field_error("image_file", "Image content type is missing."));
  form.image_content_type = std::get<std::string>(type->second);

  std::array<float*, 4> targets{&form.crop_x, &form.crop_y, &form.crop_width, &form.crop_height};
  for (std::size_t i = 0; i < kCropFields.size(); ++i) {
    const auto it = values.find(kCropFields[i]);
    // Gaps are left to the second loop, so a malformed number is reported before a missing field:
    // with crop_x absent and crop_y "abc", the error names crop_y.
    if (it == values.end()) continue;
    const auto number = parse_f32(std::get<std::string>(it->second));
    if (!number) return std::unexpected(field_error(std::string(kCropFields[i]), fmt::format("{} must be a number.", kCropFields[i])));
    *targets[i] = *number;
  }
  for (const auto name : kCropFields)
    if (!values.contains(name))
      return std::unexpected(field_error(
          std::string(name), fmt::format("{} is required when an image is uploaded and must be a valid number.", name)));
  return std::optional<Step4FormData>(std::move(form));
}

// The two session kinds end the wizard for this cookie. The other kinds leave the session and the
// cookie as they are, so the user can correct the form and post the same step again.
asio::awaitable<http::Response> step4_error_response(const Step4Error& error, std::optional<std::string> session_id,
                                                     const FluentTranslator& translator,
                                                     AddOfferSessionRepository& sessions) {
  switch (error.kind) {
    case Step4Error::Kind::SessionIncomplete:
      log::warn(kStep4Target,
                "Incomplete session data for step 4. Session ID: {}. Step2 data present: {}, Step3 data present: {}",
                session_id.value_or(""), error.step2_present, error.step3_present);
      // An incomplete session gets the same answer as a missing one; only the log line tells them
      // apart.
      [[fallthrough]];
    case Step4Error::Kind::SessionMissing:
      co_return co_await session_expired_response(std::move(session_id), translator, sessions);
    case Step4Error::Kind::InvalidFormData:
      co_return unprocessable_html_response(error.message);
    case Step4Error::Kind::UnsupportedFormatOrAspectRatio:
      co_return unprocessable_html_response(translator.translate("unsupported-format-or-aspect-ratio"));
    case Step4Error::Kind::Unexpected:
      break;
  }
  co_return unprocessable_html_response(translator.translate("unexpected-error-occurred-please-try-again"));
}

// One unit is 1024 * 1024 bytes and fractions are kept, so a limit of 1572864 is passed to the
// translation as "limit:1.5".
http::Response picture_too_large_response(const FluentTranslator& translator, std::size_t body_limit) {
  const double megabytes = static_cast<double>(body_limit) / (1024.0 * 1024.0);
  return unprocessable_html_response(
      translator.translate_with_args("error-image-too-large", fmt::format("limit:{}", megabytes)));
}

// The outer div must keep the id that the picture step uses: hx-swap-oob="true" makes htmx look up
// the element with that id and replace it. Translations and the link go through text, the fixed
// markup through raw.
std::string completion_fragment(const FluentTranslator& translator) {
  const std::string home_url = fmt::format("/{}/{}", translator.code(), "index.html");
  return html::Writer::render([&](html::Writer& w) {
    w.raw(R"~(<div id="add-offer-step-content" hx-swap-oob="true"><div class="offer-processing-complete px-10"><h4 class="capitalize font-bold">)~");
    w.text(translator.translate("offer-processing-completed"));
    w.raw(R"~(</h4><p class="text-gray-500">)~");
    w.text(translator.translate("offer-details-submitted-successfully"));
    w.raw(R"~(</p><p class="text-blue-500 hover:underline"><a href=")~");
    w.text(home_url);
    w.raw(R"~(">)~");
    w.text(translator.translate("back-to-home"));
    w.raw("</a></p></div></div>");
  }).release();
}

http::Handler classic_step4(Step4Deps deps) {
  // The returned coroutine reaches deps through the closure, so the handler object must outlive
  // the requests it is serving. Copies of the handler share one constant set of dependencies.
  return [deps = std::make_shared<const Step4Deps>(std::move(deps))](
             http::Request& request) -> asio::awaitable<http::Response> {
    const auto* translator_ptr = request.extensions().get<localization::FluentTranslatorPtr>();
    if (translator_ptr == nullptr || !*translator_ptr) co_return auth::missing_extension_response("FluentTranslator");
    const FluentTranslator& translator = **translator_ptr;
    const auto* claims = request.extensions().get<auth::OptionalUserClaims>();
    // Claims are optional for the earlier steps, but a post needs an author, so this step stops
    // without them.
    if (claims == nullptr || !claims->claims) co_return http::empty_response(http::Status::forbidden);
    auto user = co_await auth::sync_user(*deps->users, *claims->claims);
    if (!user) {
      log::error(kHandlersTarget, "Failed to sync user for add-offer step 4: {}", user.error());
      co_return http::empty_response(http::Status::forbidden);
    }
    const std::optional<std::string> session_id = read_session_cookie(http::CookieJar::from(request));
    // The empty text stands for a missing id in the log and in the image processing. publish_step4
    // receives the optional itself and can tell the two apart.
    const std::string session_text = session_id.value_or("");
    AddOfferSessionRepository& sessions = *deps->publish.sessions;

    // The whole body is held before any part is looked at: refuse what is over the limit
    // before reading it, and what turns out longer while it is read. The page shows only 422
    // answers, so the refusal is one of them.
    if (const auto declared = request.content_length(); declared && *declared > request.body_limit())
      co_return picture_too_large_response(translator, request.body_limit());
    if (auto body = co_await request.read_body(); !body) {
      if (body.error().kind == http::BodyError::Kind::too_large)
        co_return picture_too_large_response(translator, request.body_limit());
      co_return http::empty_response(http::Status::bad_request);
    }
    auto multipart = co_await http::read_multipart(request);
    if (!multipart) co_return http::empty_response(http::Status::bad_request);

    auto form = parse_step4_form(*multipart);
    if (!form) {
      log::warn(kStep4Target, "Parsing Step 4 form data failed for session_id {}: {}", session_text,
                form.error().debug());
      // Only a CustomValidationError carries a message for the user; another kind of error would
      // be answered with an empty line.
      const auto* invalid = std::get_if<app_error::CustomValidationError>(&form.error().value());
      // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
      const Step4Error error = Step4Error::invalid_form_data(invalid ? invalid->message : "");
      co_return co_await step4_error_response(error, session_id, translator, sessions);
    }

    // Stays empty when the form had no picture, and the post is then published without one.
    std::optional<Step4Image> image;
    if (*form) {
      auto processed = co_await deps->images->process(session_text, std::move(**form),
                                                      deps->config->asset_config.aspect_ratio);
      if (!processed) co_return co_await step4_error_response(processed.error(), session_id, translator, sessions);
      image = std::move(*processed);
    }

    // Like the error above, the span and the submitter are named first, which keeps temporaries
    // out of the co_await expression.
    log::SpanPtr span = telemetry::request_span(request);
    Submitter submitter = submitter_of(request);
    auto published =
        co_await publish_step4(deps->publish, *user, session_id, std::move(image), std::move(span), std::move(submitter));
    if (!published) co_return co_await step4_error_response(published.error(), session_id, translator, sessions);
    // The published id is spent: the next wizard in this browser gets a fresh one.
    co_return set_session_cookie(html_page_response(completion_fragment(translator)), "", 0);
  };
}

}  // namespace zv::add_offer
