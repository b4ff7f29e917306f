#pragma once
// The wizard-session store: reads through an in-memory cache, updates change the cached
// session at once and queue the table write for the write-back writer; a full or closed queue
// makes the update write synchronously.
//
// A delete wins over every older write: the store remembers the deletion time of an id while
// writes of that id may still be pending, drops queued or concurrent writes stamped before
// it, serialises the table writes of one id with its delete, and ignores a stored row that is
// not newer than the deletion. A session id reused after the delete starts afresh. While an
// op of an id is pending, a read that misses the cache answers with the newest queued session.

#include "lib/channel/async_mutex.hpp"
#include "lib/channel/bounded_queue.hpp"
#include "lib/ttl_cache/ttl_cache.hpp"
#include "src/core/config/app_config.hpp"
#include "src/db/pool.hpp"
#include "src/repositories/repository_error.hpp"
#include "src/repositories/step_session.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

namespace zv {

using repo::AddOfferSessionRepositoryError;
namespace asio = boost::asio;

// UTC, nanosecond resolution; the store stamps whole microseconds (the table's precision),
// strictly increasing, so two updates never carry the same stamp.
using SessionStamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2026-12-15 21:07:39.123456 +00:00"; the fraction has 3, 6 or 9 digits and is left out when zero.
std::string format_session_stamp(SessionStamp stamp);

struct StepUpdate {
  struct Hobby { HobbyChoice value; };
  struct Describe { DescribeStep value; };
  struct Location { LocationStep value; };
  std::variant<Hobby, Describe, Location> part;
};

// Replaces the part the update names; the other two stay, except that another hobby takes the
// describe answer's catalogue tags with it.
StepSession apply_step_update(StepSession session, const StepUpdate& update);

struct AddOfferSessionWriteOp {
  std::string id;
  StepSession session;
  SessionStamp updated_at;
};

using AddOfferSessionCache = TtlCache<std::string, StepSession>;
using WriteBackQueue = channel::BoundedQueue<AddOfferSessionWriteOp>;

// Coroutines here take their texts and ops by value: a reference could dangle before the
// awaitable first runs.
template <typename T>
using SessionResult = repo::RepoResult<T, AddOfferSessionRepositoryError>;

// A stored session that does not read, and one that cannot be written as JSON.
AddOfferSessionRepositoryError session_decode_error(std::string text, repo::Loc l = repo::Loc::current());
AddOfferSessionRepositoryError session_serialization_error(std::string text, repo::Loc l = repo::Loc::current());

// The table add_offer_sessions, behind an interface so that the store's and the writer's
// control flow can be driven without a database.
class AddOfferSessionTable {
 public:
  struct StoredRow {
    nlohmann::json data;
    SessionStamp updated_at;
  };
  virtual ~AddOfferSessionTable() = default;
  virtual SessionResult<std::optional<StoredRow>> read(std::string id) = 0;
  // Older or equal updated_at leaves the stored row alone and still succeeds.
  virtual SessionResult<void> upsert(const AddOfferSessionWriteOp& op) = 0;
  virtual SessionResult<void> remove(std::string id) = 0;
};

// The table on a connection pool, one borrowed connection per operation.
std::shared_ptr<AddOfferSessionTable> make_pg_session_table(db::PoolPtr pool);

// Writes the op: its session as JSON, then the upsert, on a connection of the pool.
SessionResult<void> upsert_add_offer_session(db::Pool& pool, AddOfferSessionWriteOp op);

// Deletion times and per-id ordering of table writes, shared by the store and the writer.
class SessionWriteGate {
 public:
  // The write of a queued or fallback op: dropped (successfully) when the id was deleted at
  // or after the op's stamp; otherwise written while no delete of that id runs.
  SessionResult<void> write(AddOfferSessionTable& table, AddOfferSessionWriteOp op);
  // An op that will never be written (dropped at the drain deadline).
  void forget(const AddOfferSessionWriteOp& op);
  // Whether the id was deleted at or after `stamp`.
  bool deleted_since(const std::string& id, SessionStamp stamp) const;
  std::size_t tracked_ids() const;

 private:
  friend class AddOfferSessionRepository;
  struct Entry {
    std::optional<SessionStamp> deleted_at;
    std::size_t pending = 0;  // updates under way, ops queued or being written
    // The newest session handed to the queue and not yet written: a read that misses the cache
    // (the entry aged out or was pushed out) answers with it rather than with an older row.
    std::optional<StepSession> latest;
    std::shared_ptr<channel::AsyncMutex> writes = std::make_shared<channel::AsyncMutex>();
  };

  SessionStamp next_stamp_locked();
  // Counts one more pending activity for the id and returns the current stamp.
  SessionStamp begin_locked(const std::string& id);
  void end_locked(const std::string& id);
  std::shared_ptr<channel::AsyncMutex> writes_locked(const std::string& id);
  void end(const std::string& id);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  SessionStamp last_stamp_{};
};

class AddOfferSessionRepository {
 public:
  struct Options {
    std::size_t cache_capacity = 0;
    std::chrono::seconds cache_ttl{0};
    AddOfferSessionCache::NowFn cache_now;  // tests only

    // add_offer_max_capacity sessions, each living ttl_minutes after its last insert.
    static Options from_config(const config::AppConfig& config);
  };

  AddOfferSessionRepository(Options options, std::shared_ptr<AddOfferSessionTable> table,
                            WriteBackQueue::Sender queue);
  // On the given pool (the router state's).
  AddOfferSessionRepository(Options options, db::PoolPtr pool, WriteBackQueue::Sender queue);

  SessionResult<std::optional<StepSession>> read_add_offer_session(std::string id);
  SessionResult<void> update_step_session(std::string id, StepUpdate update);
  SessionResult<void> delete_add_offer_session(std::string id);

  const std::shared_ptr<SessionWriteGate>& write_gate() const { return gate_; }
  AddOfferSessionCache& cache() { return cache_; }

 private:

  AddOfferSessionCache cache_;
  std::shared_ptr<AddOfferSessionTable> table_;
  WriteBackQueue::Sender queue_;
  std::shared_ptr<SessionWriteGate> gate_ = std::make_shared<SessionWriteGate>();
};

}  // namespace zv
