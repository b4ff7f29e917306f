/*
 * Turns a finished wizard session into a queued job. publish_step4 loops on the session's claim: a
 * won claim goes to publish_claimed, a session already published is answered from its record, and
 * a claim held by another submission means a sleep and another try until the wait runs out.
 * publish_claimed reads the session, uploads the picture, enqueues the job together with the
 * published mark and deletes the session, in that order, so a job is queued after its picture is
 * stored and the session outlives any failed enqueue. Meanwhile a detached coroutine renews the
 * lease, tied to the work by a shared stop flag.
 */
#include "src/add_offer/publish.hpp"

#include "lib/error/error.hpp"
#include "lib/http/presence.hpp"
#include "src/core/error/app_error.hpp"
#include "src/core/telemetry/trace_carrier.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/rand.h>

#include <atomic>
#include <random>
#include <stdexcept>

namespace zv::add_offer {
namespace {

namespace asio = boost::asio;
// random_key_suffix indexes this with a number from 0 to 63, so characters past the 64th could not
// be drawn. The order matters to the tests: 0 is A, 26 is a, 52 is 0 and 61 is 9.
constexpr std::string_view kKeyAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A chosen parent goes out as its id alone; the rest of the summary stays behind. std::get throws
// std::bad_variant_access if the variant ever gains a third alternative that is not handled here.
pipeline::TitleOrParentMsg title_or_parent_msg(const TitleOrParent& value) {
  if (const auto* parent = std::get_if<RootListingSummary>(&value)) return pipeline::ParentListingId{parent->id};
  return std::get<Title>(value);
}

// The same split for tags: an existing one shrinks to its id, a new one travels whole.
pipeline::TagMsg tag_msg(const DescribeTag& tag) {
  if (const auto* existing = std::get_if<UserHobbyTagSummary>(&tag)) return pipeline::ExistingTagId{existing->id};
  return std::get<NewTag>(tag);
}

}  // namespace

// A null source prints as None, so an error can be logged without a cause. Any kind but
// UploadFailed prints as DownloadFailed, which a new enumerator would have to change.
std::string UploadError::debug() const {
  return fmt::format("{} {{ bucket: {}, key: {}, source: {} }}",
                     kind == Kind::UploadFailed ? "UploadFailed" : "DownloadFailed", quote_debug(bucket),
                     quote_debug(key), source ? source->debug() : "None");
}

// RAND_bytes reports success with exactly 1. Anything else throws, because returning the initial
// zero would make the key predictable.
std::uint32_t crypto_random32() {
  std::uint32_t value = 0;
  // A key is all that stands between a stranger and a picture not yet screened.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), static_cast<int>(sizeof value)) != 1)
    throw std::runtime_error("RAND_bytes failed to give random bytes for an object key");
  return value;
}

// Values 62 and 63 are thrown away rather than wrapped round, since a modulo would make A and B
// twice as likely as the others. A key takes about 6.2 draws on average; a source that gives
// nothing below 62 would keep the loop running for ever.
std::string random_key_suffix(const Random32& random) {
  std::string out;
  while (out.size() < 6) {
    // For example 0x6BFFFFFF >> 26 is 26, which picks a; the lower 26 bits have no effect.
    const std::uint32_t value = random() >> 26;  // the top six bits
    if (value < kKeyAlphabet.size()) out.push_back(kKeyAlphabet[value]);
  }
  return out;
}

// Each call draws a new suffix, so a second attempt by the same user gets another key unless all
// six characters happen to repeat.
std::string image_object_key(const db::Uuid& user_id, const Random32& random) {
  return fmt::format("{}_{}.{}", user_id.to_string(), random_key_suffix(random), "webp");
}

// Copies out of the session and leaves it whole, because publish_claimed still serialises it for
// the published record and returns it to the caller.
std::optional<pipeline::FinalAddOfferMsg> final_add_offer_msg(std::string job_id, const StepSession& session,
                                                              const db::Uuid& user_id,
                                                              std::optional<std::string> image_file_name,
                                                              std::optional<std::string> image_content_type) {
  // Both optionals are dereferenced below, so this test has to come first.
  if (!session.describe || !session.location) return std::nullopt;
  const DescribeStep& describe = *session.describe;
  pipeline::Step2DataMsg step2{title_or_parent_msg(describe.title_or_parent), describe.offer,
                               describe.post_type_code, {}};
  // Tags keep the order of the session, and duplicates are passed on as they are.
  for (const auto& tag : describe.tags) step2.tags.push_back(tag_msg(tag));
  return pipeline::FinalAddOfferMsg{std::move(job_id),
                                    std::move(image_file_name),
                                    std::move(image_content_type),
                                    {session.hobby, std::move(step2), *session.location},
                                    user_id};
}

// Copies the injected JSON object entry by entry. get<std::string>() throws if a value is not a
// string.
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
  // The outcome is logged and not returned, so the caller goes on to report the failure that
  // brought it here.
  auto released = co_await context.claims->release(claim);
  if (!released)
    log::warn(kPublishTarget, "Failed to release the submission claim of session_id {}: {}", claim.session_id,
              released.error().debug());
}

// The stored picture of a submission that lost its claim: no job names it.
asio::awaitable<void> remove_picture(const PublishContext& context, std::string bucket, std::string key) {
  // Bucket and key are taken by value, so the coroutine's frame owns them across the await. A
  // failed delete leaves the picture in the bucket, with the warning as its trace.
  auto removed = co_await context.object_store->delete_object(bucket, key);
  if (!removed)
    log::warn(kPublishTarget, "Failed to remove the unpublished picture {}: {}", key, removed.error().debug());
}

// Two layers: the optional tells whether the attempt settled anything, the expected inside whether
// that was success or an error. publish_step4 returns a settled outcome as it stands and claims
// again on an empty one.
struct Attempt {
  std::optional<Published> outcome;  // none: the claim was lost to another submission
};

// The lease renewed every third of it while the submission works. The renewer is left to stop
// by itself at its next turn: one renewal after the end finds the claim published or given up
// and changes nothing.
struct Renewal {
  // Atomic because the submission writes it while the renewer reads it, and the two may run on
  // different threads.
  std::atomic<bool> stopped{false};
};

// Everything is taken by value or shared pointer because the detached coroutine can outlive the
// submission and its PublishContext. It sleeps before the first renewal, as a new claim starts
// with its lease unspent. With a lease of 30 seconds it renews about every 10, so one failed
// renewal still leaves time for another try.
asio::awaitable<void> keep_renewing(std::shared_ptr<AddOfferSessionClaims> claims, SessionClaim claim,
                                    std::shared_ptr<const Renewal> renewal) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(claims->options().lease / 3);
    // as_tuple delivers a cancelled timer as an error code instead of an exception, so the loop
    // can end quietly.
    auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waited || renewal->stopped) co_return;
    auto renewed = co_await claims->renew(claim);
    if (!renewed) {
      // The lease may still hold; the next turn tries again.
      log::warn(kPublishTarget, "Failed to renew the submission claim of session_id {}: {}", claim.session_id,
                renewed.error().debug());
      continue;
    }
    if (!*renewed) co_return;  // published, given up or taken over
  }
}

// Sets the flag from a destructor so that each co_return of publish_claimed, and an exception too,
// ends the renewal. It does not wait for the renewer, which shares ownership of the flag and may
// read it later.
struct RenewalStop {
  std::shared_ptr<Renewal> renewal;
  ~RenewalStop() { renewal->stopped = true; }
};

// One claimed submission: read, store, queue and mark published, or give the claim up.
asio::awaitable<Attempt> publish_claimed(const PublishContext& context, const auth::User& user, const SessionClaim& claim,
                                         const std::optional<Step4Image>& image, const log::SpanPtr& span) {
  const std::string& id = claim.session_id;
  // Made before the renewer is spawned, so that no way out of this function leaves the renewer
  // without a stop.
  const RenewalStop renewing{std::make_shared<Renewal>()};
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, keep_renewing(context.claims, claim, renewing.renewal), asio::detached);
  // Read after the claim: a step answer accepted before it is part of what goes out.
  auto stored = co_await context.sessions->read_add_offer_session(id);
  if (!stored) {
    co_await give_up(context, claim);
    log::error(span, kPublishTarget, "Failed to get session for step 4: {}",
               AppError::repository(std::move(stored.error())).debug());
    co_return Attempt{Published(std::unexpected(Step4Error::unexpected()))};
  }
  // The read worked but found no session under the claimed id; the caller gets the same answer as
  // for an id that is not a UUID.
  if (!*stored) {
    co_await give_up(context, claim);
    co_return Attempt{Published(std::unexpected(Step4Error::session_missing()))};
  }
  StepSession session = std::move(**stored);
  const bool step2 = session.describe.has_value();
  const bool step3 = session.location.has_value();
  // Besides refusing an unfinished session before any upload, this guarantees that
  // final_add_offer_msg returns a value, which is dereferenced below without a test.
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
    // The image is copied, not moved, because publish_step4 may need it for a further attempt
    // after a lost claim. Null bytes are stored as an empty body. The key is also still needed
    // here, for the log and the message.
    auto put = co_await context.object_store->put_object(bucket, key, std::move(body), image->image_content_type);
    if (!put) {
      co_await give_up(context, claim);
      const UploadError error{UploadError::Kind::UploadFailed, bucket, key,
                              std::make_shared<const s3::S3Error>(std::move(put.error()))};
      log::error(span, kPublishTarget, "S3 upload failed for session_id {}: {}", id, error.debug());
      co_return Attempt{Published(std::unexpected(Step4Error::unexpected()))};
    }
    // Set once the upload has succeeded, so the later branches that call remove_picture act on an
    // object that was stored.
    image_key = std::move(key);
    image_content_type = image->image_content_type;
  }

  if (span) span->record("job_id", id);
  // The session id doubles as the job id.
  auto message = final_add_offer_msg(id, session, user.id, image_key, std::move(image_content_type));
  nlohmann::json payload = pipeline::final_add_offer_msg_to_value(*message);
  TraceCarrier carrier = trace_carrier(span);
  // This copy of the session is stored with the published mark.
  auto record = step_session_to_json(session);
  // A placeholder until the enqueue runs. It is looked at after `record` has been tested, so a
  // failed serialisation is not mistaken for a lost claim.
  std::expected<std::optional<db::Uuid>, JobsRepositoryError> queued = std::optional<db::Uuid>();
  if (record) {
    // The job and the published mark in one transaction: a claim lost to another submission
    // (its lease ran out first) queues nothing.
    JobsRepository::EnqueueGuard guard = [claim, published = std::move(*record)](db::QueryClient& tx) {
      // Runs on the enqueue's own transaction client. The guard owns copies of the claim and the
      // record, so it does not lean on this frame's variables.
      return AddOfferSessionClaims::mark_published(tx, claim, published);
    };
    queued = co_await context.jobs->enqueue_job_guarded(std::move(payload), std::move(carrier), std::move(guard), span);
  }
  if (!record || !queued) {
    co_await give_up(context, claim);
    log::error(span, kPublishTarget, "Failed to enqueue job for session_id {}: {}", id,
               record ? queued.error().debug() : record.error());
    // No job names it; a submission again stores the picture anew.
    if (image_key) co_await remove_picture(context, bucket, *image_key);
    co_return Attempt{Published(std::unexpected(Step4Error::unexpected()))};
  }
  // No error, yet no job id: the guard found the claim lost. The claim is not released here
  // because it is no longer this submission's; the empty Attempt sends publish_step4 back to ask
  // who holds it now.
  if (!*queued) {
    if (image_key) co_await remove_picture(context, bucket, *image_key);
    co_return Attempt{};
  }

  // The job is committed by now, so a failure here must not give the claim up or turn the answer
  // into an error.
  auto deleted = co_await context.sessions->delete_add_offer_session(id);
  if (!deleted)
    log::warn(span, kPublishTarget, "Failed to delete add offer session after publish. Session ID: {}. Error: {}", id,
              deleted.error().debug());
  co_return Attempt{Published(PublishOutcome{std::move(session), true})};
}

}  // namespace

// `gone` keeps a raw pointer into the request's extensions, so the Submitter must not outlive the
// request. Without a ClientPresence it stays empty, and the waiter then lasts until its deadline.
Submitter submitter_of(const http::Request& request) {
  const auto* presence = request.extensions().get<http::ClientPresence>();
  if (presence == nullptr) return Submitter{request.remote_endpoint().address().to_string(), nullptr};
  return Submitter{request.remote_endpoint().address().to_string(), [presence] { return presence->gone(); }};
}

// The empty Submitter asks for its waiting place under an empty address and has no `gone` to call.
asio::awaitable<Published> publish_step4(const PublishContext& context, const auth::User& user,
                                         std::optional<std::string> session_id, std::optional<Step4Image> image,
                                         log::SpanPtr span) {
  return publish_step4(context, user, std::move(session_id), std::move(image), std::move(span), Submitter{});
}

// `context` and `user` are held by reference, so the caller must keep both alive until the
// awaitable completes.
asio::awaitable<Published> publish_step4(const PublishContext& context, const auth::User& user,
                                         std::optional<std::string> session_id, std::optional<Step4Image> image,
                                         log::SpanPtr span, Submitter submitter) {
  if (!session_id || !db::Uuid::parse(*session_id)) co_return std::unexpected(Step4Error::session_missing());
  const std::string& id = *session_id;
  AddOfferSessionClaims& claims = *context.claims;
  // Fixed once, so a lost claim does not extend the wait. It is tested after claim() has answered,
  // so a free or published session is still taken on the last turn.
  const auto until = std::chrono::steady_clock::now() + claims.options().wait;
  std::optional<AddOfferSessionClaims::WaitSlot> waiting;
  auto pause = context.claim_poll;
  for (;;) {
    auto claimed = co_await claims.claim(id, user.id);
    if (!claimed) {
      log::error(span, kPublishTarget, "Failed to get session for step 4: {}",
                 AppError::repository(std::move(claimed.error())).debug());
      co_return std::unexpected(Step4Error::unexpected());
    }
    if (auto* published = std::get_if<AddOfferSessionClaims::Published>(&*claimed)) {
      // What went out is shown to its author alone; to anyone else the id names nothing.
      if (!published->record.published_by(user.id)) co_return std::unexpected(Step4Error::session_missing());
      log::info(span, kPublishTarget, "Session {} was published already; answering with that post", id);
      co_return PublishOutcome{std::move(published->record.session), false};
    }
    if (auto* claim = std::get_if<SessionClaim>(&*claimed)) {
      auto attempt = co_await publish_claimed(context, user, *claim, image, span);
      // After a lost claim the loop asks again at once, without a pause.
      if (attempt.outcome) co_return std::move(*attempt.outcome);
      continue;
    }
    // Another submission holds it: its outcome, or the end of its lease, comes within the wait.
    if (!waiting) waiting = claims.wait_slot(submitter.address);
    if (!waiting) {
      log::warn(span, kPublishTarget, "No place to wait for the claimed session_id {} from {}", id, submitter.address);
      co_return std::unexpected(Step4Error::unexpected());
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      log::warn(span, kPublishTarget, "Session {} is still claimed by another submission; giving up waiting", id);
      co_return std::unexpected(Step4Error::unexpected());
    }
    // Calling an empty std::function throws, hence the test before the call.
    if (submitter.gone && submitter.gone()) {
      log::info(span, kPublishTarget, "The client waiting for session_id {} has gone", id);
      co_return std::unexpected(Step4Error::unexpected());
    }
    // One engine per thread needs no lock. It spreads out the polling and has no part in object
    // keys.
    thread_local std::minstd_rand random{std::random_device{}()};
    // Between half the pause and the whole, so waiters that came together ask apart.
    std::uniform_int_distribution<long long> pick(pause.count() / 2, pause.count());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    const auto executor = co_await asio::this_coro::executor;
    // The cast drops fractions of a millisecond, so one is added to land past the deadline: 12.7
    // ms left becomes 12 + 1 = 13 ms. The loop then asks for the claim one last time before giving
    // up.
    asio::steady_timer wait(executor, std::min(std::chrono::milliseconds(pick(random)), left + std::chrono::milliseconds(1)));
    auto [waited] = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waited) co_return std::unexpected(Step4Error::unexpected());  // the request is being given up
    // From the default 50 ms the upper bounds run 100, 200, 400, 800 and then stay at 1000.
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
}

}  // namespace zv::add_offer
