#pragma once
// Prohibited-content checks with an OpenAI-compatible moderation endpoint ("omni-moderation-
// latest"): the post's text first, then its picture, read from the object store and sent
// inline as a Base64 data URL.
//
//   auto service = ModerationService::create(config, object_store, http_client);
//   ModerationVerdict v = co_await service->moderate_offer(parent, title, offer, image_key, image_type);
//   // v.kind: Approved, Rejected (v.text: the reason) or Error (v.text: the message)
//
// - The picture is read from `unverified_offer_images_bucket`, where the submission stores it;
//   nothing copies it into `offer_images_bucket`. It is fetched only when the text passes and
//   the post has both a picture key and a content type.
// - Every request has a 30 s limit and runs in an "external.call" span with provider
//   "moderation", a child of `parent` (none when null). The key travels only in the Authorization header; no error text, log line or
//   span field holds it.

#include "lib/http_client/http_client.hpp"
#include "lib/log/log.hpp"
#include "lib/s3/client.hpp"
#include "src/core/config/app_config.hpp"
#include "src/core/error/app_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace zv::pipeline {

inline constexpr std::chrono::seconds kModerationTimeout{30};

struct ModerationVerdict {
  enum class Kind { Approved, Rejected, Error };
  Kind kind = Kind::Approved;
  std::string text;  // the reason of a rejection, the message of an error

  static ModerationVerdict approved() { return {Kind::Approved, {}}; }
  static ModerationVerdict rejected(std::string reason) { return {Kind::Rejected, std::move(reason)}; }
  static ModerationVerdict error(std::string message) { return {Kind::Error, std::move(message)}; }
  bool operator==(const ModerationVerdict&) const = default;
};

struct ModerationServiceSettings {
  std::string base_url;  // scheme and host; "/v1/moderations" is appended
  std::string bucket;
  std::string api_key;
};

class ModerationService {
 public:
  ModerationService(ModerationServiceSettings settings, std::shared_ptr<const http_client::Client> client,
                    std::shared_ptr<const s3::Client> object_store);

  // From `openai_config` and `s3_config`; logs "ModerationService initialized (base_url={})".
  static std::shared_ptr<const ModerationService> create(const config::AppConfig& config,
                                                         std::shared_ptr<const http_client::Client> client,
                                                         std::shared_ptr<const s3::Client> object_store);

  const ModerationServiceSettings& settings() const { return settings_; }

  // One call with one input part ({"type":"text",...} or {"type":"image_url",...}).
  boost::asio::awaitable<std::expected<ModerationVerdict, AppError>> moderate(log::SpanPtr parent,
                                                                              nlohmann::ordered_json input) const;

  // The text "Title: {title}\nDescription: {description}\n", then the picture.
  boost::asio::awaitable<ModerationVerdict> moderate_offer(log::SpanPtr parent, std::string title, std::string description,
                                                           std::optional<std::string> image_file_name,
                                                           std::optional<std::string> image_content_type) const;

 private:
  boost::asio::awaitable<ModerationVerdict> check_offer(log::SpanPtr parent, std::string title, std::string description,
                                                        std::optional<std::string> image_file_name,
                                                        std::optional<std::string> image_content_type) const;

  ModerationServiceSettings settings_;
  std::shared_ptr<const http_client::Client> client_;
  std::shared_ptr<const s3::Client> object_store_;
};

// Logs "{context}: {debug of the error}" at error and gives the Error verdict with its display text.
ModerationVerdict moderation_error_text(std::string_view context, const AppError& error);

// "Flagged for: a, b" (true categories in byte order), or "Content flagged by moderation".
std::string moderation_reason(std::unordered_map<std::string, bool> categories);

}  // namespace zv::pipeline
