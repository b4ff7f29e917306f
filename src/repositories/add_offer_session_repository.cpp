/*
 * Keeps wizard sessions in a cache in front of a table and orders their reads, updates and deletes
 * by stamps from one SessionWriteGate. An update reads the current session, merges one step, then
 * caches and queues the result; whoever drains the queue passes each op to the gate's write, or to
 * forget. The gate's per-id entry lives while its pending count is above zero, so each
 * begin_locked needs exactly one matching end. Its std::mutex covers short in-memory steps and is
 * never held across a co_await; table writes and deletes of one id take turns on the entry's
 * AsyncMutex instead.
 */
#include "src/repositories/add_offer_session_repository.hpp"

#include "lib/duration/duration.hpp"
#include "lib/log/log.hpp"
#include "src/queries/queries.hpp"
#include "src/repositories/timestamp_text.hpp"

#include <fmt/format.h>

namespace zv {

namespace {

constexpr std::string_view kTarget = "server::repositories::add_offer_session";

using Error = AddOfferSessionRepositoryError;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

// Drops digits below the microsecond, so .123456789 becomes .123456. Stamps from next_stamp_locked
// are whole microseconds already and come back from from_db unchanged.
db::Timestamp to_db(SessionStamp s) { return std::chrono::floor<microseconds>(s); }
SessionStamp from_db(db::Timestamp t) { return std::chrono::time_point_cast<nanoseconds>(t); }

class PgSessionTable final : public AddOfferSessionTable {
 public:
  explicit PgSessionTable(db::PoolPtr pool) : pool_(std::move(pool)) {}

  SessionResult<std::optional<StoredRow>> read(std::string id) override {
    auto conn = co_await pool_->get();
    if (!conn) co_return std::unexpected(Error::pool(std::move(conn.error())));
    auto row = co_await queries::read_add_offer_session(*conn, id).opt();
    if (!row) co_return std::unexpected(Error::database(std::move(row.error())));
    if (!*row) co_return std::optional<StoredRow>();
    co_return StoredRow{std::move((*row)->data), from_db((*row)->updated_at)};
  }

  // op is a reference, so the caller must keep it alive until the awaitable finishes;
  // SessionWriteGate::write does so by holding it in its own coroutine frame.
  SessionResult<void> upsert(const AddOfferSessionWriteOp& op) override {
    co_return co_await upsert_add_offer_session(*pool_, op);
  }

  SessionResult<void> remove(std::string id) override {
    auto conn = co_await pool_->get();
    if (!conn) co_return std::unexpected(Error::pool(std::move(conn.error())));
    auto done = co_await queries::delete_add_offer_session(*conn, id);
    if (!done) co_return std::unexpected(Error::database(std::move(done.error())));
    co_return std::expected<void, Error>{};
  }

 private:
  db::PoolPtr pool_;
};

// Catalogue tags are offered for a catalogue hobby only; an own hobby has none. The same id
// in another of its text forms is the same hobby; the placeholder's empty id is none yet.
bool same_tag_source(const HobbyChoice& stored, const HobbyChoice& next) {
  const auto* x = std::get_if<HobbyId>(&stored);
  const auto* y = std::get_if<HobbyId>(&next);
  // Nothing was chosen before, so there are no old catalogue tags to drop, whatever comes next.
  if (x != nullptr && x->value.empty()) return true;
  // With at least one null pointer, equality holds only when both are null: own hobby to own hobby
  // keeps the tags, while a switch between own and catalogue drops them.
  if (x == nullptr || y == nullptr) return x == y;
  const auto ux = db::Uuid::parse(x->value);
  const auto uy = db::Uuid::parse(y->value);
  // If either id does not parse as a UUID, the raw texts are compared.
  return ux && uy ? *ux == *uy : x->value == y->value;
}

}  // namespace

Error session_decode_error(std::string text, repo::Loc l) {
  return repo::variant::DecodeError{{repo::text_error("Error", std::move(text)), l}};
}
Error session_serialization_error(std::string text, repo::Loc l) {
  return repo::variant::SerializationError{{repo::text_error("Error", std::move(text)), l}};
}

std::string format_session_stamp(SessionStamp stamp) { return repo::format_timestamp(stamp, repo::kLogUtc); }

StepSession apply_step_update(StepSession session, const StepUpdate& update) {
  std::visit(
      [&session](const auto& part) {
        using P = std::decay_t<decltype(part)>;
        if constexpr (std::is_same_v<P, StepUpdate::Hobby>) {
          // The old hobby's catalogue tags would be dropped when the post is published; every
          // page rebuilt from the session must not offer them. Typed tags belong to no hobby.
          if (session.describe && !same_tag_source(session.hobby, part.value)) {
            std::erase_if(session.describe->tags, [](const DescribeTag& t) { return std::holds_alternative<UserHobbyTagSummary>(t); });
          }
          // Assigned after the tag check, which needs the old hobby still in the session.
          session.hobby = part.value;
        } else if constexpr (std::is_same_v<P, StepUpdate::Describe>) session.describe = part.value;
        else session.location = part.value;
      },
      update.part);
  return session;
}

std::shared_ptr<AddOfferSessionTable> make_pg_session_table(db::PoolPtr pool) {
  return std::make_shared<PgSessionTable>(std::move(pool));
}

SessionResult<void> upsert_add_offer_session(db::Pool& pool, AddOfferSessionWriteOp op) {
  // Serialised before a connection is borrowed, so a session that cannot be written as JSON takes
  // none from the pool.
  auto document = step_session_to_json(op.session);
  if (!document) co_return std::unexpected(session_serialization_error(std::move(document.error())));
  auto conn = co_await pool.get();
  if (!conn) co_return std::unexpected(Error::pool(std::move(conn.error())));
  auto done = co_await queries::upsert_add_offer_session(*conn, op.id, *document, to_db(op.updated_at));
  if (!done) co_return std::unexpected(Error::database(std::move(done.error())));
  co_return std::expected<void, Error>{};
}

// --- SessionWriteGate ---

SessionStamp SessionWriteGate::next_stamp_locked() {
  auto now = std::chrono::floor<microseconds>(std::chrono::system_clock::now());
  SessionStamp stamp = std::chrono::time_point_cast<nanoseconds>(now);
  // Covers a clock that stands still or steps back: if the last stamp ended in .000005 and the
  // clock reads .000005 or less, the result is .000006. The comparisons with deletion times rely
  // on this strict order.
  if (stamp <= last_stamp_) stamp = last_stamp_ + microseconds(1);
  last_stamp_ = stamp;
  return stamp;
}

SessionStamp SessionWriteGate::begin_locked(const std::string& id) {
  // Creates the entry on first use. One update on a cache miss goes 0 to 1 here, to 2 during its
  // nested read, back to 1, and to 0 once its op is written.
  ++entries_[id].pending;
  return next_stamp_locked();
}

void SessionWriteGate::end_locked(const std::string& id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // With nothing pending no write older than the deletion can turn up any more: every
  // later update is stamped after it.
  // (An op that did not come from this store's updates counts as the last one.)
  if (it->second.pending <= 1) entries_.erase(it);
  else --it->second.pending;
}

void SessionWriteGate::end(const std::string& id) {
  std::lock_guard lock(mutex_);
  end_locked(id);
}

// Hands out a shared pointer, so the mutex outlives its entry if that is erased while a coroutine
// still holds or awaits it. The caller must hold mutex_.
std::shared_ptr<channel::AsyncMutex> SessionWriteGate::writes_locked(const std::string& id) {
  return entries_[id].writes;
}

bool SessionWriteGate::deleted_since(const std::string& id, SessionStamp stamp) const {
  // Takes mutex_ itself, and std::mutex is not recursive, so callers must not hold it.
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.deleted_at && *it->second.deleted_at >= stamp;
}

std::size_t SessionWriteGate::tracked_ids() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Stands in for write, never in addition to it: both give back the op's one pending count, and a
// second decrement could erase an entry that other work still depends on.
void SessionWriteGate::forget(const AddOfferSessionWriteOp& op) { end(op.id); }

SessionResult<void> SessionWriteGate::write(AddOfferSessionTable& table, AddOfferSessionWriteOp op) {
  std::shared_ptr<channel::AsyncMutex> writes;
  {
    std::lock_guard lock(mutex_);
    writes = writes_locked(op.id);
  }
  // A default-constructed expected<void> is success, which is what a write dropped because of a
  // delete returns.
  std::expected<void, Error> result;
  {
    auto guard = co_await writes->lock();
    // Checked while holding the id's write lock, so a delete either ran before (and is seen
    // here) or runs after this write and removes its row.
    if (!deleted_since(op.id, op.updated_at)) result = co_await table.upsert(op);
  }
  // Runs after a failed upsert too; the op is not retried here, and its error goes to the caller.
  end(op.id);
  co_return result;
}

// --- AddOfferSessionRepository ---

AddOfferSessionRepository::Options AddOfferSessionRepository::Options::from_config(const config::AppConfig& config) {
  return Options{static_cast<std::size_t>(config.session_cache_config.add_offer_max_capacity),
                 duration::capped<std::chrono::minutes>(config.add_offer_session_config.ttl_minutes), {}};
}

AddOfferSessionRepository::AddOfferSessionRepository(Options options, std::shared_ptr<AddOfferSessionTable> table,
                                                     WriteBackQueue::Sender queue)
    : cache_(AddOfferSessionCache::Options{options.cache_capacity, options.cache_ttl, std::move(options.cache_now)}),
      table_(std::move(table)),
      queue_(std::move(queue)) {}

AddOfferSessionRepository::AddOfferSessionRepository(Options options, db::PoolPtr pool, WriteBackQueue::Sender queue)
    : AddOfferSessionRepository(std::move(options), make_pg_session_table(std::move(pool)), std::move(queue)) {}

SessionResult<std::optional<StepSession>> AddOfferSessionRepository::read_add_offer_session(std::string id) {
  // A hit skips the gate altogether; a delete takes the id out of the cache, so a deleted session
  // is not found this way.
  if (auto hit = cache_.get(id)) co_return std::move(hit);
  SessionStamp started;
  {
    std::lock_guard lock(gate_->mutex_);
    if (auto it = gate_->entries_.find(id); it != gate_->entries_.end() && it->second.latest) {
      // Newer than any row: its op has yet to be written.
      cache_.insert(id, *it->second.latest);
      co_return it->second.latest;
    }
    // Counting the read as pending keeps the entry, and any deletion time set meanwhile, until the
    // row has been judged below. Each exit from here on must end it.
    started = gate_->begin_locked(id);
  }
  auto row = co_await table_->read(id);
  if (!row) {
    gate_->end(id);
    co_return std::unexpected(std::move(row.error()));
  }
  if (!*row) {
    gate_->end(id);
    co_return std::optional<StepSession>();
  }
  auto session = step_session_from_json((*row)->data);
  if (!session) {
    gate_->end(id);
    co_return std::unexpected(session_decode_error(std::move(session.error())));
  }
  {
    std::lock_guard lock(gate_->mutex_);
    const auto& entry = gate_->entries_[id];
    // Deleted while this read ran, or a leftover of a write the delete has yet to remove.
    const bool dead = entry.deleted_at && (*entry.deleted_at >= started || *entry.deleted_at >= (*row)->updated_at);
    // Inserted under the same lock as the check; otherwise a delete could clear the cache in
    // between and the dead session would be put back.
    if (!dead) cache_.insert(id, *session);
    gate_->end_locked(id);
    if (dead) co_return std::optional<StepSession>();
  }
  co_return std::optional<StepSession>(std::move(*session));
}

SessionResult<void> AddOfferSessionRepository::update_step_session(std::string id, StepUpdate update) {
  SessionStamp started;
  {
    std::lock_guard lock(gate_->mutex_);
    // Begun before the read, so that a delete arriving during it leaves a deletion time later than
    // started.
    started = gate_->begin_locked(id);
  }
  auto current = co_await read_add_offer_session(id);
  if (!current) {
    gate_->end(id);
    co_return std::unexpected(std::move(current.error()));
  }
  std::optional<AddOfferSessionWriteOp> fallback;
  bool full = false;
  {
    std::lock_guard lock(gate_->mutex_);
    auto& entry = gate_->entries_[id];
    // A delete since the read made what was read history: the update starts afresh.
    const bool deleted = entry.deleted_at && *entry.deleted_at >= started;
    // An id with no stored session starts from the placeholder too, so an update does not need an
    // existing row.
    auto session = apply_step_update(deleted || !*current ? StepSession::placeholder() : std::move(**current), update);
    // The op gets a fresh stamp, not started: after a delete in between, started would be older
    // than the deletion and write would drop the new session.
    AddOfferSessionWriteOp op{id, session, gate_->next_stamp_locked()};
    entry.latest = session;
    cache_.insert(id, std::move(session));
    // Sent while the lock is held, so ops enter the queue in the order of their stamps. try_send
    // returns at once when the queue is full and hands the op back in its error.
    auto sent = queue_.try_send(std::move(op));
    if (!sent) {
      full = sent.error().kind == channel::TrySendError<AddOfferSessionWriteOp>::Kind::Full;
      fallback = std::move(sent.error().value);
    }
  }
  // Accepted: the op carries the pending count until the writer has written it.
  if (!fallback) co_return std::expected<void, Error>{};
  if (full) log::warn(kTarget, "Add-offer-session write-back queue full; falling back to sync upsert for session {}", id);
  else log::warn(kTarget, "Add-offer-session write-back receiver closed; falling back to sync upsert for session {}", id);
  // Writes through the gate as a queued op would, so the same deletion check applies and the
  // pending count begun above is given back.
  co_return co_await gate_->write(*table_, *fallback);
}

SessionResult<void> AddOfferSessionRepository::delete_add_offer_session(std::string id) {
  std::optional<SessionStamp> previous;
  std::shared_ptr<channel::AsyncMutex> writes;
  {
    std::lock_guard lock(gate_->mutex_);
    // Keeps the entry, and with it the deletion time, in place until the row has been removed.
    gate_->begin_locked(id);
    auto& entry = gate_->entries_[id];
    // Kept for the failure path, where an earlier delete's time must come back rather than be
    // cleared.
    previous = entry.deleted_at;
    entry.deleted_at = gate_->next_stamp_locked();
    // Without this, a read that misses the cache would still answer with the queued session that
    // is being deleted.
    entry.latest.reset();
    writes = entry.writes;
    cache_.remove(id);
  }
  std::expected<void, Error> result;
  {
    // Waits for a table write of this id already under way, then removes what it wrote. Writes
    // that get the lock later find deleted_at set and drop ops stamped before it.
    auto guard = co_await writes->lock();
    result = co_await table_->remove(id);
  }
  {
    std::lock_guard lock(gate_->mutex_);
    // The row stays when the delete failed; so do the writes it would have overruled.
    if (!result) gate_->entries_[id].deleted_at = previous;
    // If older ops are still queued, the count stays above zero and the deletion time remains to
    // stop them; otherwise the entry goes.
    gate_->end_locked(id);
  }
  co_return result;
}

}  // namespace zv
