/*
 * Asks OpenAI's moderation endpoint about an offer's text and then its image, and sums up the
 * outcome in one ModerationVerdict. moderate_offer hands the work to check_offer, which sends the
 * text first and fetches the image from object storage once the text is approved; moderate makes
 * the HTTP call for either part. Some failures leave moderate as an AppError and others as an
 * error verdict. check_offer turns the former into verdicts as well, so its caller has a single
 * value to look at: approved, rejected or error.
 */
#include "src/pipeline/screening/moderation_service.hpp"

#include "lib/error/error.hpp"
#include "lib/json_reader/json_reader.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "lib/utf8/utf8.hpp"
#include "src/core/telemetry/telemetry.hpp"
#include "src/pipeline/records/records.hpp"
#include "src/pipeline/screening/service_text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zv::pipeline {
namespace {

constexpr std::string_view kTarget = "server::add_offer::moderation_service";

// The request failed before any answer (kept apart from an answer outside 200-299).
struct CallFailure {
  // True for an answer outside 200-299, whose text becomes an error verdict; false when the
  // request got no answer, which moderate reports as an UnexpectedError.
  bool answered = false;
  std::string text;
  std::string display() const { return text; }
};

// Takes a copy, so the stored base URL keeps its form; a text of nothing but slashes ends up
// empty, where ends_with is false and the loop stops.
std::string without_trailing_slashes(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

}  // namespace

std::string moderation_reason(std::unordered_map<std::string, bool> categories) {
  auto names = flagged_categories(std::move(categories));
  // A result can be flagged as a whole without any category being set, so this case needs a text
  // of its own.
  if (names.empty()) return "Content flagged by moderation";
  // The names come out of an unordered map, whose order is unspecified. Sorting gives the same
  // text for the same set: violence and harassment read "Flagged for: harassment, violence".
  std::sort(names.begin(), names.end());
  return fmt::format("Flagged for: {}", fmt::join(names, ", "));
}

// Splits the error in two: the log gets the debug form with its context, the verdict just the
// display form.
ModerationVerdict moderation_error_text(std::string_view context, const AppError& error) {
  log::error(kTarget, "{}: {}", context, error.debug());
  return ModerationVerdict::error(error.display());
}

ModerationService::ModerationService(ModerationServiceSettings settings,
                                     std::shared_ptr<const http_client::Client> client,
                                     std::shared_ptr<const s3::Client> object_store)
    : settings_(std::move(settings)), client_(std::move(client)), object_store_(std::move(object_store)) {}

std::shared_ptr<const ModerationService> ModerationService::create(const config::AppConfig& config,
                                                                   std::shared_ptr<const http_client::Client> client,
                                                                   std::shared_ptr<const s3::Client> object_store) {
  // The settings are given by position, so they have to follow the order in which the struct
  // declares them: base URL, bucket, key.
  auto service = std::make_shared<const ModerationService>(
      ModerationServiceSettings{config.openai_config.base_url, config.s3_config.unverified_offer_images_bucket,
                                config.openai_config.api_key},
      std::move(client), std::move(object_store));
  log::info(kTarget, "ModerationService initialized (base_url={})", service->settings().base_url);
  return service;
}

boost::asio::awaitable<std::expected<ModerationVerdict, AppError>> ModerationService::moderate(
    log::SpanPtr parent, nlohmann::ordered_json input) const {
  // The endpoint takes a list of inputs; one part is sent per call, so text and image get separate
  // verdicts.
  nlohmann::ordered_json body{{"model", "omni-moderation-latest"},
                              {"input", nlohmann::ordered_json::array({std::move(input)})}};
  http_client::Request request{"POST",
                               without_trailing_slashes(settings_.base_url) + "/v1/moderations",
                               {{"Authorization", "Bearer " + settings_.api_key}, {"Content-Type", "application/json"}},
                               body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  // Moves the request out when it sends, so this lambda can run just once; a retry would need a
  // fresh request.
  auto call = [&]() -> boost::asio::awaitable<std::expected<http_client::Response, CallFailure>> {
    http_client::Limits limits = client_->limits();
    limits.total_timeout = kModerationTimeout;
    auto response = co_await client_->send(std::move(request), limits);
    if (!response) co_return std::unexpected(CallFailure{false, response.error().display()});
    if (response->status < 200 || response->status > 299) {
      co_return std::unexpected(CallFailure{true, fmt::format("OpenAI API error: status={} body={}",
                                                              http_status_text(response->status),
                                                              utf8::repaired(response->body))});
    }
    co_return std::move(*response);
  };
  auto response = co_await telemetry::instrument_external_call("moderation", std::move(parent), call);
  if (!response) {
    // An HTTP error answer counts as an outcome and becomes an error verdict with status and body,
    // while a request without an answer becomes an AppError for check_offer to convert.
    if (response.error().answered) co_return ModerationVerdict::error(std::move(response.error().text));
    co_return std::unexpected(AppError::unexpected());
  }
  auto answer = json_reader::read<OmniModerationResponse>(response->body);
  if (!answer) {
    log::error(kTarget, "Failed to parse OpenAI API response: {}", answer.error().display());
    co_return std::unexpected(AppError::unexpected());
  }
  // The first flagged result decides; its categories are moved into the reason, and later results
  // are not looked at.
  for (auto& result : answer->results) {
    if (!result.flagged) continue;
    std::string reason = moderation_reason(std::move(result.categories));
    log::debug(kTarget, "OpenAI Moderation REJECTED: {}", reason);
    co_return ModerationVerdict::rejected(std::move(reason));
  }
  log::debug(kTarget, "OpenAI Moderation APPROVED");
  co_return ModerationVerdict::approved();
}

boost::asio::awaitable<ModerationVerdict> ModerationService::moderate_offer(
    log::SpanPtr parent, std::string title, std::string description, std::optional<std::string> image_file_name,
    std::optional<std::string> image_content_type) const {
  auto verdict = co_await check_offer(std::move(parent), std::move(title), std::move(description), std::move(image_file_name),
                                      std::move(image_content_type));
  // Rejections from text and image both pass through here, so they are logged at info level in one
  // place; errors are logged where they arise.
  if (verdict.kind == ModerationVerdict::Kind::Rejected) log::info(kTarget, "Content rejected by moderation: {}", verdict.text);
  co_return verdict;
}

boost::asio::awaitable<ModerationVerdict> ModerationService::check_offer(
    log::SpanPtr parent, std::string title, std::string description, std::optional<std::string> image_file_name,
    std::optional<std::string> image_content_type) const {
  // The parts are named before they are awaited: g++ 12 destroys temporaries of an awaited
  // expression twice.
  nlohmann::ordered_json text_part = to_json(ModerationTextPart{fmt::format("Title: {}\nDescription: {}\n", title, description)});
  // parent is copied here because the image call below still needs it; that last use moves it.
  auto text = co_await moderate(parent, std::move(text_part));
  if (!text) co_return moderation_error_text("Error during text moderation", text.error());
  // A rejection or an error on the text is final, so the image is neither downloaded nor sent.
  if (text->kind != ModerationVerdict::Kind::Approved) co_return std::move(*text);
  // The name is needed to fetch the image and the type to build its data URL, so without both the
  // verdict rests on the text.
  if (!image_file_name || !image_content_type) co_return ModerationVerdict::approved();

  auto image = co_await object_store_->get_object(settings_.bucket, *image_file_name);
  if (!image) {
    log::error(kTarget, "Failed to download image from S3: DownloadFailed {{ bucket: {}, key: {}, source: {} }}",
               quote_debug(settings_.bucket), quote_debug(*image_file_name), image.error().debug());
    // The storage details, with bucket and key, stay in the log line above; the verdict carries
    // just the general text of an UnexpectedError.
    co_return moderation_error_text("Error during image moderation", AppError::unexpected());
  }
  // The image travels inside the request as a data URL, so the service needs no access to the
  // bucket. Base64 turns 3 bytes into 4 characters: a 3 MB image adds about 4 MB to the body.
  std::string url = fmt::format("data:{};base64,{}", *image_content_type, text::base64_encode(image->body));
  image->body.clear();
  nlohmann::ordered_json image_part = to_json(ModerationImagePart{std::move(url)});
  auto picture = co_await moderate(std::move(parent), std::move(image_part));
  // Just an AppError is converted here; a rejected or error verdict for the image is returned as
  // it is.
  if (!picture) co_return moderation_error_text("Error during image moderation", picture.error());
  co_return std::move(*picture);
}

}  // namespace zv::pipeline
