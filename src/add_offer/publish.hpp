#pragma once
// The end of the wizard: the finished session becomes one queued job, once, whichever process
// and however many submissions take it. The picture, if any, is stored under a fresh key in the
// unverified bucket; the session is deleted last. Both front doors (the classic step 4 and the
// newer front end's submit) publish through here.

#include "lib/http/message.hpp"
#include "lib/log/log.hpp"
#include "lib/s3/client.hpp"
#include "src/add_offer/step4_types.hpp"
#include "src/auth/user.hpp"
#include "src/core/config/app_config.hpp"
#include "src/pipeline/payload/final_add_offer_msg.hpp"
#include "src/repositories/add_offer_session_claims.hpp"
#include "src/repositories/add_offer_session_repository.hpp"
#include "src/repositories/jobs_repository.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zv::add_offer {

inline constexpr std::string_view kPublishTarget = "server::next::add_offer::handlers::step4";

// The object store's failure, as the log shows it:
// `UploadFailed { bucket: "...", key: "...", source: ... }`.
struct UploadError {
  enum class Kind { UploadFailed, DownloadFailed };
  Kind kind;
  std::string bucket;
  std::string key;
  std::shared_ptr<const s3::S3Error> source;
  std::string debug() const;
};

// Six of [A-Za-z0-9], each drawn by rejection from the top six bits of a 32-bit number.
using Random32 = std::function<std::uint32_t()>;
std::string random_key_suffix(const Random32& random);
// "<user uuid>_<six characters>.webp", 48 characters.
std::string image_object_key(const db::Uuid& user_id, const Random32& random);
// Four bytes from OpenSSL's RAND_bytes.
std::uint32_t crypto_random32();

// The session as the job payload; nothing when it lacks its description or location.
std::optional<pipeline::FinalAddOfferMsg> final_add_offer_msg(std::string job_id, const StepSession& session,
                                                              const db::Uuid& user_id,
                                                              std::optional<std::string> image_file_name,
                                                              std::optional<std::string> image_content_type);

// The W3C carrier of `span` ("traceparent", "tracestate"), empty without a valid span.
TraceCarrier trace_carrier(const log::SpanPtr& span);

struct PublishContext {
  std::shared_ptr<AddOfferSessionRepository> sessions;
  std::shared_ptr<const s3::Client> object_store;
  std::shared_ptr<const config::AppConfig> config;
  std::shared_ptr<const JobsRepository> jobs;
  std::shared_ptr<AddOfferSessionClaims> claims;
  Random32 random = crypto_random32;  // tests fix the key
  // The first pause of a submission that found the session claimed by another, before it asks
  // again; each later one doubles, up to a second.
  std::chrono::milliseconds claim_poll{50};
};

// Who submits: the client's address, whose share of waiting places a wait takes, and whether
// the client has gone (a waiter whose client hung up stops waiting).
struct Submitter {
  std::string address;
  std::function<bool()> gone;
};
Submitter submitter_of(const http::Request& request);

// Claims the session, stores the picture, queues the job with the trace of `span` (which also
// gets "job_id") and marks the claim published in the same transaction, then deletes the
// session; the claim's lease is renewed meanwhile. A submission that finds the session claimed
// waits for that claim's outcome, for a bounded time in one of a bounded number of places
// (Unexpected when it ends first, when no place is free, or when the client has gone); one
// that finds it published (now or earlier) by the same user answers with what was published,
// storing and queueing nothing, and for another user the id names no session of theirs
// (SessionMissing). A failure before the job is queued gives the claim up and deletes the
// picture it stored, so the session can be submitted again. A session id that is not a UUID
// names no session (SessionMissing), so no job can carry it. A failed delete only warns. The
// caller has checked the sign-in. Success is the session as published, and whether this call
// published it.
struct PublishOutcome {
  StepSession session;
  bool now = false;  // false: an earlier submission published it
};
boost::asio::awaitable<std::expected<PublishOutcome, Step4Error>> publish_step4(const PublishContext& context,
                                                                               const auth::User& user,
                                                                               std::optional<std::string> session_id,
                                                                               std::optional<Step4Image> image,
                                                                               log::SpanPtr span, Submitter submitter);
// The same for a submitter of whom nothing is known. Not a coroutine: the default values are
// taken into the call's frame before it returns, never left as temporaries of a co_await.
boost::asio::awaitable<std::expected<PublishOutcome, Step4Error>> publish_step4(const PublishContext& context,
                                                                               const auth::User& user,
                                                                               std::optional<std::string> session_id,
                                                                               std::optional<Step4Image> image,
                                                                               log::SpanPtr span = nullptr);

}  // namespace zv::add_offer
