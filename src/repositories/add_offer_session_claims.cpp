/*
 * Arbitrates between submissions of one wizard session through conditional database statements
 * whose affected-row count tells who won. A caller claims the session, renews and finally marks it
 * published or releases it, passing back the SessionClaim it was given; the claim id in it
 * separates this attempt from a later one on the same session. Waiting places are kept apart from
 * that, as counters in this process under waiting_mutex_.
 */
#include "src/repositories/add_offer_session_claims.hpp"

#include "src/queries/queries.hpp"
#include "src/repositories/repository_support.hpp"

namespace zv {

namespace {

using Error = AddOfferSessionRepositoryError;
using repo::borrow;
using repo::checked;

// The lease runs from this process's clock: with the default of 6 s, a claim made at 12:00:00 ends
// at 12:00:06 unless renewed.
db::Timestamp lease_end(std::chrono::milliseconds lease) {
  return db::now_timestamp() + std::chrono::duration_cast<std::chrono::microseconds>(lease);
}

SessionResult<std::optional<PublishedRecord>> read_published(db::Pool& pool, std::string session_id) {
  auto conn = co_await borrow<Error>(pool);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto row = checked<Error>(co_await queries::read_add_offer_session_claim(*conn, session_id).opt());
  if (!row) co_return std::unexpected(std::move(row.error()));
  // No row and a row still unpublished give the same empty result, so a caller cannot tell a free
  // session from a claimed one here.
  if (!*row || !(*row)->published) co_return std::optional<PublishedRecord>();
  auto session = step_session_from_json(*(*row)->published);
  if (!session) co_return std::unexpected(session_decode_error(std::move(session.error())));
  co_return PublishedRecord{std::move(*session), (*row)->user_id};
}

}  // namespace

void AddOfferSessionClaims::WaitSlot::give_back() {
  // A null owner marks a slot that was moved from or already given back. Returning before the lock
  // also matters in wait_slot, where the moved-from temporary is destroyed while waiting_mutex_ is
  // still held.
  if (owner_ == nullptr) return;
  std::lock_guard lock(owner_->waiting_mutex_);
  --owner_->waiting_;
  auto it = owner_->waiting_by_address_.find(address_);
  // Addresses with no waiters leave the map, so it holds no more entries than there are waiting
  // places in use.
  if (it != owner_->waiting_by_address_.end() && --it->second == 0) owner_->waiting_by_address_.erase(it);
  owner_ = nullptr;
}

AddOfferSessionClaims::AddOfferSessionClaims(db::PoolPtr pool, Options options)
    : pool_(std::move(pool)), options_(options) {}
AddOfferSessionClaims::AddOfferSessionClaims(db::PoolPtr pool) : AddOfferSessionClaims(std::move(pool), Options{}) {}

SessionResult<AddOfferSessionClaims::Outcome> AddOfferSessionClaims::claim(std::string session_id, db::Uuid user) {
  // The claim keeps its own copy of session_id, because the parameter is still needed for the
  // statement and for read_published. The fresh claim id makes two attempts by the same user
  // distinct.
  SessionClaim claim{session_id, db::Uuid::new_v4()};
  {
    // The block ends this borrow before read_published borrows a connection of its own, so one
    // submission does not hold two at a time.
    auto conn = co_await borrow<Error>(*pool_);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    const auto now = db::now_timestamp();
    const auto until = lease_end(options_.lease);
    auto taken = checked<Error>(
        co_await queries::claim_add_offer_session(*conn, session_id, claim.claim_id, until, now, user));
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    if (*taken == 1) co_return Outcome(std::move(claim));
  }
  auto published = co_await read_published(*pool_, std::move(session_id));
  if (!published) co_return std::unexpected(std::move(published.error()));
  // A claim given up between the two statements reads as held: the caller asks again.
  if (!*published) co_return Outcome(Held{});
  // The record is handed back whoever asked; published_by on it tells whether it belongs to the
  // asking user.
  co_return Outcome(Published{std::move(**published)});
}

SessionResult<std::optional<PublishedRecord>> AddOfferSessionClaims::published(std::string session_id) {
  co_return co_await read_published(*pool_, std::move(session_id));
}

SessionResult<bool> AddOfferSessionClaims::renew(SessionClaim claim) {
  auto conn = co_await borrow<Error>(*pool_);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  const auto until = lease_end(options_.lease);
  auto renewed = checked<Error>(co_await queries::renew_add_offer_session_claim(*conn, claim.session_id, claim.claim_id, until));
  if (!renewed) co_return std::unexpected(std::move(renewed.error()));
  // No row matched means the claim was lost, which is a result and not an error.
  co_return *renewed == 1;
}

SessionResult<void> AddOfferSessionClaims::release(SessionClaim claim) {
  auto conn = co_await borrow<Error>(*pool_);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  // The row count is not looked at, so releasing a claim that is no longer held also succeeds.
  auto done = checked<Error>(co_await queries::release_add_offer_session_claim(*conn, claim.session_id, claim.claim_id));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::expected<void, Error>{};
}

// Runs on the caller's transaction instead of borrowing a connection, so the mark commits or rolls
// back with the caller's other statements. A false result does not roll anything back here; the
// caller has to act on it.
boost::asio::awaitable<std::expected<bool, db::DbError>> AddOfferSessionClaims::mark_published(
    db::QueryClient& transaction, SessionClaim claim, nlohmann::json session) {
  auto marked = co_await queries::mark_add_offer_session_published(transaction, claim.session_id, claim.claim_id, session);
  if (!marked) co_return std::unexpected(std::move(marked.error()));
  co_return *marked == 1;
}

std::optional<AddOfferSessionClaims::WaitSlot> AddOfferSessionClaims::wait_slot(std::string address) {
  std::lock_guard lock(waiting_mutex_);
  // The total is tested before the map is touched, so a refusal here creates no entry for the
  // address.
  if (waiting_ >= options_.waiters) return std::nullopt;
  auto& mine = waiting_by_address_[address];
  if (mine >= options_.waiters_per_address) {
    // operator[] has just created a zero entry if the address was new, which can be refused only
    // with a share of 0; it is taken out again. With a share of 8, the ninth waiter of an address
    // is refused and its entry stays at 8.
    if (mine == 0) waiting_by_address_.erase(address);
    return std::nullopt;
  }
  ++mine;
  ++waiting_;
  // The slot keeps a raw pointer to this object, which must therefore outlive it.
  return WaitSlot(this, std::move(address));
}

}  // namespace zv
