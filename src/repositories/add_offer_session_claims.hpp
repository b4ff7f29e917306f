#pragma once
// One submission per wizard session, across every process on the database: a submission
// claims the session's row in add_offer_session_claims under a short lease before it stores
// anything, renews the lease while it works, and marks the row published in the transaction
// that queues the job. The published row stays as the record of what went out under that id,
// shown only to the user who published it. A holder that died leaves a lease that runs out
// within seconds; a holder that outlived its lease finds at publication that it lost the claim.
// Submissions that find the session claimed wait for the outcome in a bounded number of
// waiting places, of which one client address holds only a share.

#include "src/db/pool.hpp"
#include "src/repositories/add_offer_session_repository.hpp"
#include "src/repositories/repository_error.hpp"
#include "src/repositories/step_session.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zv {

struct SessionClaim {
  std::string session_id;
  db::Uuid claim_id;
};

// What went out under a session id, and the user it went out for (none on a record kept from
// before users were stored: it is shown to nobody).
struct PublishedRecord {
  StepSession session;
  std::optional<db::Uuid> user_id;
  bool published_by(const db::Uuid& user) const { return user_id && *user_id == user; }
};

class AddOfferSessionClaims {
 public:
  struct Options {
    // Short, so a dead holder frees the session within seconds; a live one renews it every
    // third of it. The proxy in front waits far longer (deploy/haproxy: `timeout server`).
    std::chrono::milliseconds lease{std::chrono::seconds(6)};
    // How long a submission waits for another's outcome: past one lease, so a dead holder's
    // claim has run out by then.
    std::chrono::milliseconds wait{std::chrono::seconds(8)};
    std::size_t waiters = 64;             // waiting submissions at once, in this process
    std::size_t waiters_per_address = 8;  // of them from one client address
  };

  // Another submission's claim, still within its lease.
  struct Held {};
  // The session as it was published.
  struct Published {
    PublishedRecord record;
  };
  using Outcome = std::variant<SessionClaim, Held, Published>;

  // A waiting place, given back when it goes.
  class WaitSlot {
   public:
    WaitSlot(WaitSlot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), address_(std::move(other.address_)) {}
    WaitSlot& operator=(WaitSlot&& other) noexcept {
      if (this != &other) {
        give_back();
        owner_ = std::exchange(other.owner_, nullptr);
        address_ = std::move(other.address_);
      }
      return *this;
    }
    ~WaitSlot() { give_back(); }

   private:
    friend class AddOfferSessionClaims;
    WaitSlot(AddOfferSessionClaims* owner, std::string address) : owner_(owner), address_(std::move(address)) {}
    void give_back();
    AddOfferSessionClaims* owner_;
    std::string address_;
  };

  AddOfferSessionClaims(db::PoolPtr pool, Options options);
  explicit AddOfferSessionClaims(db::PoolPtr pool);

  const Options& options() const { return options_; }

  // A claim for `user`, the session's standing claim, or its published record.
  SessionResult<Outcome> claim(std::string session_id, db::Uuid user);
  // The published record of the id, if it was published.
  SessionResult<std::optional<PublishedRecord>> published(std::string session_id);
  // Moves the claim's lease on by a whole lease; false when it is no longer this claim's.
  SessionResult<bool> renew(SessionClaim claim);
  // Gives an unpublished claim up, so that a later submission may take it at once.
  SessionResult<void> release(SessionClaim claim);
  // Inside the job's transaction: true when the claim was still this one's and is now
  // published with `session` (its JSON form).
  static boost::asio::awaitable<std::expected<bool, db::DbError>> mark_published(db::QueryClient& transaction,
                                                                                 SessionClaim claim,
                                                                                 nlohmann::json session);

  // A waiting place for a submission from `address`, or nothing when every place, or the
  // address's share, is taken.
  std::optional<WaitSlot> wait_slot(std::string address);

 private:
  db::PoolPtr pool_;
  Options options_;
  std::mutex waiting_mutex_;
  std::size_t waiting_ = 0;
  std::map<std::string, std::size_t, std::less<>> waiting_by_address_;
};

}  // namespace zv
