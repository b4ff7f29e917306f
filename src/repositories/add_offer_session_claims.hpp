#pragma once
// One submission per wizard session, across every process on the database: a submission
// claims the session's row in add_offer_session_claims under a lease before it stores
// anything, and marks it published in the transaction that queues the job. The published
// row stays as the record of what went out under that id. A holder that died leaves a lease
// that runs out; a holder that outlived its lease finds at publication that it lost the claim.

#include "src/db/pool.hpp"
#include "src/repositories/add_offer_session_repository.hpp"
#include "src/repositories/repository_error.hpp"
#include "src/repositories/step_session.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace zv {

struct SessionClaim {
  std::string session_id;
  db::Uuid claim_id;
};

class AddOfferSessionClaims {
 public:
  // Another submission's claim, still within its lease.
  struct Held {};
  // The session as it was published.
  struct Published {
    StepSession session;
  };
  using Outcome = std::variant<SessionClaim, Held, Published>;

  // `lease` outlasts a submission's upload and queueing.
  AddOfferSessionClaims(db::PoolPtr pool, std::chrono::seconds lease);

  SessionResult<Outcome> claim(std::string session_id);
  // The published session of the id, if it was published.
  SessionResult<std::optional<StepSession>> published(std::string session_id);
  // Gives an unpublished claim up, so that a later submission may take it at once.
  SessionResult<void> release(SessionClaim claim);
  // Inside the job's transaction: true when the claim was still this one's and is now
  // published with `session` (its JSON form).
  static boost::asio::awaitable<std::expected<bool, db::DbError>> mark_published(db::QueryClient& transaction,
                                                                                 SessionClaim claim,
                                                                                 nlohmann::json session);

 private:
  db::PoolPtr pool_;
  std::chrono::seconds lease_;
};

}  // namespace zv
