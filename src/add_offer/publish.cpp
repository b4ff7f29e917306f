#include "src/add_offer/publish.hpp"

#include "lib/error/error.hpp"
#include "src/core/error/app_error.hpp"
#include "src/core/telemetry/trace_carrier.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/rand.h>

#include <stdexcept>

namespace zv::add_offer {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kKeyAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

pipeline::TitleOrParentMsg title_or_parent_msg(const TitleOrParent& value) {
  if (const auto* parent = std::get_if<RootListingSummary>(&value)) return pipeline::ParentListingId{parent->id};
  return std::get<Title>(value);
}

pipeline::TagMsg tag_msg(const DescribeTag& tag) {
  if (const auto* existing = std::get_if<UserHobbyTagSummary>(&tag)) return pipeline::ExistingTagId{existing->id};
  return std::get<NewTag>(tag);
}

}  // namespace

std::string UploadError::debug() const {
  return fmt::format("{} {{ bucket: {}, key: {}, source: {} }}",
                     kind == Kind::UploadFailed ? "UploadFailed" : "DownloadFailed", quote_debug(bucket),
                     quote_debug(key), source ? source->debug() : "None");
}

std::uint32_t crypto_random32() {
  std::uint32_t value = 0;
  // A key is all that stands between a stranger and a picture not yet screened.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), static_cast<int>(sizeof value)) != 1)
    throw std::runtime_error("RAND_bytes failed to give random bytes for an object key");
  return value;
}

std::string random_key_suffix(const Random32& random) {
  std::string out;
  while (out.size() < 6) {
    const std::uint32_t value = random() >> 26;  // the top six bits
    if (value < kKeyAlphabet.size()) out.push_back(kKeyAlphabet[value]);
  }
  return out;
}

std::string image_object_key(const db::Uuid& user_id, const Random32& random) {
  return fmt::format("{}_{}.{}", user_id.to_string(), random_key_suffix(random), "webp");
}

std::optional<pipeline::FinalAddOfferMsg> final_add_offer_msg(std::string job_id, const StepSession& session,
                                                              const db::Uuid& user_id,
                                                              std::optional<std::string> image_file_name,
                                                              std::optional<std::string> image_content_type) {
  if (!session.describe || !session.location) return std::nullopt;
  const DescribeStep& describe = *session.describe;
  pipeline::Step2DataMsg step2{title_or_parent_msg(describe.title_or_parent), describe.offer,
                               describe.post_type_code, {}};
  for (const auto& tag : describe.tags) step2.tags.push_back(tag_msg(tag));
  return pipeline::FinalAddOfferMsg{std::move(job_id),
                                    std::move(image_file_name),
                                    std::move(image_content_type),
                                    {session.hobby, std::move(step2), *session.location},
                                    user_id};
}

TraceCarrier trace_carrier(const log::SpanPtr& span) {
  TraceCarrier carrier;
  const auto injected = telemetry::inject_carrier(span);
  for (auto it = injected.begin(); it != injected.end(); ++it) carrier.emplace(it.key(), it.value().get<std::string>());
  return carrier;
}

namespace {

using Published = std::expected<PublishOutcome, Step4Error>;

// The claim given up after a failure; a release that fails leaves the lease to run out.
asio::awaitable<void> give_up(const PublishContext& context, const SessionClaim& claim) {
  auto released = co_await context.claims->release(claim);
  if (!released)
    log::warn(kPublishTarget, "Failed to release the submission claim of session_id {}: {}", claim.session_id,
              released.error().debug());
}

// The stored picture of a submission that lost its claim: no job names it.
asio::awaitable<void> remove_picture(const PublishContext& context, std::string bucket, std::string key) {
  auto removed = co_await context.object_store->delete_object(bucket, key);
  if (!removed)
    log::warn(kPublishTarget, "Failed to remove the unpublished picture {}: {}", key, removed.error().debug());
}

struct Attempt {
  std::optional<Published> outcome;  // none: the claim was lost to another submission
};

// One claimed submission: read, store, queue and mark published, or give the claim up.
asio::awaitable<Attempt> publish_claimed(const PublishContext& context, const auth::User& user, const SessionClaim& claim,
                                         const std::optional<Step4Image>& image, const log::SpanPtr& span) {
  const std::string& id = claim.session_id;
  // Read after the claim: a step answer accepted before it is part of what goes out.
  auto stored = co_await context.sessions->read_add_offer_session(id);
  if (!stored) {
    co_await give_up(context, claim);
    log::error(span, kPublishTarget, "Failed to get session for step 4: {}",
               AppError::repository(std::move(stored.error())).debug());
    co_return Attempt{Published(std::unexpected(Step4Error::unexpected()))};
  }
  if (!*stored) {
    co_await give_up(context, claim);
    co_return Attempt{Published(std::unexpected(Step4Error::session_missing()))};
  }
  StepSession session = std::move(**stored);
  const bool step2 = session.describe.has_value();
  const bool step3 = session.location.has_value();
  if (!step2 || !step3) {
    co_await give_up(context, claim);
    log::warn(span, kPublishTarget,
              "Incomplete session data for step 4. Session ID: {}. Step2 data present: {}, Step3 data present: {}", id,
              step2, step3);
    co_return Attempt{Published(std::unexpected(Step4Error::session_incomplete(step2, step3)))};
  }

  const std::string& bucket = context.config->s3_config.unverified_offer_images_bucket;
  std::optional<std::string> image_key;
  std::optional<std::string> image_content_type;
  if (!image) {
    log::info(span, kPublishTarget, "No image uploaded for session_id {}", id);
  } else {
    std::string key = image_object_key(user.id, context.random);
    // Arguments named first: g++ 12 destroys a temporary inside a co_await expression twice.
    std::string body = image->bytes ? *image->bytes : std::string();
    auto put = co_await context.object_store->put_object(bucket, key, std::move(body), image->image_content_type);
    if (!put) {
      co_await give_up(context, claim);
      const UploadError error{UploadError::Kind::UploadFailed, bucket, key,
                              std::make_shared<const s3::S3Error>(std::move(put.error()))};
      log::error(span, kPublishTarget, "S3 upload failed for session_id {}: {}", id, error.debug());
      co_return Attempt{Published(std::unexpected(Step4Error::unexpected()))};
    }
    image_key = std::move(key);
    image_content_type = image->image_content_type;
  }

  if (span) span->record("job_id", id);
  auto message = final_add_offer_msg(id, session, user.id, image_key, std::move(image_content_type));
  nlohmann::json payload = pipeline::final_add_offer_msg_to_value(*message);
  TraceCarrier carrier = trace_carrier(span);
  auto record = step_session_to_json(session);
  std::expected<std::optional<db::Uuid>, JobsRepositoryError> queued = std::optional<db::Uuid>();
  if (record) {
    // The job and the published mark in one transaction: a claim lost to another submission
    // (its lease ran out first) queues nothing.
    JobsRepository::EnqueueGuard guard = [claim, published = std::move(*record)](db::QueryClient& tx) {
      return AddOfferSessionClaims::mark_published(tx, claim, published);
    };
    queued = co_await context.jobs->enqueue_job_guarded(std::move(payload), std::move(carrier), std::move(guard), span);
  }
  if (!record || !queued) {
    co_await give_up(context, claim);
    log::error(span, kPublishTarget, "Failed to enqueue job for session_id {}: {}", id,
               record ? queued.error().debug() : record.error());
    co_return Attempt{Published(std::unexpected(Step4Error::unexpected()))};
  }
  if (!*queued) {
    if (image_key) co_await remove_picture(context, bucket, *image_key);
    co_return Attempt{};
  }

  auto deleted = co_await context.sessions->delete_add_offer_session(id);
  if (!deleted)
    log::warn(span, kPublishTarget, "Failed to delete add offer session after publish. Session ID: {}. Error: {}", id,
              deleted.error().debug());
  co_return Attempt{Published(PublishOutcome{std::move(session), true})};
}

}  // namespace

asio::awaitable<Published> publish_step4(const PublishContext& context, const auth::User& user,
                                         std::optional<std::string> session_id, std::optional<Step4Image> image,
                                         log::SpanPtr span) {
  if (!session_id || !db::Uuid::parse(*session_id)) co_return std::unexpected(Step4Error::session_missing());
  const std::string& id = *session_id;
  for (;;) {
    auto claimed = co_await context.claims->claim(id);
    if (!claimed) {
      log::error(span, kPublishTarget, "Failed to get session for step 4: {}",
                 AppError::repository(std::move(claimed.error())).debug());
      co_return std::unexpected(Step4Error::unexpected());
    }
    if (auto* published = std::get_if<AddOfferSessionClaims::Published>(&*claimed)) {
      log::info(span, kPublishTarget, "Session {} was published already; answering with that post", id);
      co_return PublishOutcome{std::move(published->session), false};
    }
    if (auto* claim = std::get_if<SessionClaim>(&*claimed)) {
      auto attempt = co_await publish_claimed(context, user, *claim, image, span);
      if (attempt.outcome) co_return std::move(*attempt.outcome);
      continue;
    }
    // Another submission holds it: its outcome, or the end of its lease, comes soon.
    asio::steady_timer wait(co_await asio::this_coro::executor, context.claim_poll);
    auto [waited] = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waited) co_return std::unexpected(Step4Error::unexpected());  // the request is being given up
  }
}

}  // namespace zv::add_offer
