#pragma once
// The classic wizard's final step: the signed-in author's picture (optional) and crop
// rectangle are read from the form, turned into a lossless WebP on the blocking pool, and the
// post is published; the answer is the completion fragment or one line for the error container.

#include "lib/http/extract.hpp"
#include "lib/http/router.hpp"
#include "src/add_offer/image_processing.hpp"
#include "src/add_offer/publish.hpp"
#include "src/core/error/app_error.hpp"
#include "src/core/localization/fluent_translator.hpp"
#include "src/repositories/user_repository.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace zv::add_offer {

// Rust's `f32` syntax: optional sign, decimal digits with an optional fraction and exponent,
// "inf", "infinity" or "nan" in any case; nothing trimmed. Out of range goes to inf or 0.
std::optional<float> parse_f32(std::string_view text);

// No picture (nullopt), the picture with its crop, or the first field error as
// AppError::CustomValidationError with the field's English message.
std::expected<std::optional<Step4FormData>, AppError> parse_step4_form(http::Multipart& multipart);

// The answer to a failed step 4 (session problems clear the cookie and delete the session).
boost::asio::awaitable<http::Response> step4_error_response(const Step4Error& error,
                                                            std::optional<std::string> session_id,
                                                            const localization::FluentTranslator& translator,
                                                            AddOfferSessionRepository& sessions);

// 422 "error-image-too-large" with the body limit in MiB, for an upload refused unread.
http::Response picture_too_large_response(const localization::FluentTranslator& translator, std::size_t body_limit);

// The fragment that replaces the wizard once the post is queued.
std::string completion_fragment(const localization::FluentTranslator& translator);

struct Step4Deps {
  std::shared_ptr<const config::AppConfig> config;  // the aspect ratio
  std::shared_ptr<repo::UserRepository> users;
  std::shared_ptr<const Step4ImageProcessor> images;
  PublishContext publish;
};

// The step-4 slot of add_offer_step_post: runs after its admission, so the translator and the
// optional claims are on the request. Bodies over the request's limit answer 422 unread.
http::Handler classic_step4(Step4Deps deps);

}  // namespace zv::add_offer
