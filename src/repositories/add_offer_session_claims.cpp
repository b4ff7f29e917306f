#include "src/repositories/add_offer_session_claims.hpp"

#include "src/queries/queries.hpp"
#include "src/repositories/repository_support.hpp"

namespace zv {

namespace {

using Error = AddOfferSessionRepositoryError;
using repo::borrow;
using repo::checked;

SessionResult<std::optional<StepSession>> read_published(db::Pool& pool, std::string session_id) {
  auto conn = co_await borrow<Error>(pool);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto row = checked<Error>(co_await queries::read_add_offer_session_claim(*conn, session_id).opt());
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row || !(*row)->value) co_return std::optional<StepSession>();
  auto session = step_session_from_json(*(*row)->value);
  if (!session) co_return std::unexpected(session_decode_error(std::move(session.error())));
  co_return std::optional<StepSession>(std::move(*session));
}

}  // namespace

AddOfferSessionClaims::AddOfferSessionClaims(db::PoolPtr pool, std::chrono::seconds lease)
    : pool_(std::move(pool)), lease_(lease) {}

SessionResult<AddOfferSessionClaims::Outcome> AddOfferSessionClaims::claim(std::string session_id) {
  SessionClaim claim{session_id, db::Uuid::new_v4()};
  {
    auto conn = co_await borrow<Error>(*pool_);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    const auto now = db::now_timestamp();
    auto taken = checked<Error>(co_await queries::claim_add_offer_session(*conn, session_id, claim.claim_id,
                                                                          now + lease_, now));
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    if (*taken == 1) co_return Outcome(std::move(claim));
  }
  auto published = co_await read_published(*pool_, std::move(session_id));
  if (!published) co_return std::unexpected(std::move(published.error()));
  // A claim given up between the two statements reads as held: the caller asks again.
  if (!*published) co_return Outcome(Held{});
  co_return Outcome(Published{std::move(**published)});
}

SessionResult<std::optional<StepSession>> AddOfferSessionClaims::published(std::string session_id) {
  co_return co_await read_published(*pool_, std::move(session_id));
}

SessionResult<void> AddOfferSessionClaims::release(SessionClaim claim) {
  auto conn = co_await borrow<Error>(*pool_);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto done = checked<Error>(co_await queries::release_add_offer_session_claim(*conn, claim.session_id, claim.claim_id));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::expected<void, Error>{};
}

boost::asio::awaitable<std::expected<bool, db::DbError>> AddOfferSessionClaims::mark_published(
    db::QueryClient& transaction, SessionClaim claim, nlohmann::json session) {
  auto marked = co_await queries::mark_add_offer_session_published(transaction, claim.session_id, claim.claim_id, session);
  if (!marked) co_return std::unexpected(std::move(marked.error()));
  co_return *marked == 1;
}

}  // namespace zv
