/*
 * Keeps session rows in a map behind a mutex and lets a test steer each call through atomic flags.
 * A read or upsert first waits while its hold flag is set, then checks failing, and only then
 * locks and touches the rows. Code that reaches into rows or written directly shares them with
 * running coroutines and needs the same mutex.
 */
#pragma once
// An in-memory add_offer_sessions table for driving the store and the writer without a
// database: it can fail every call, or hold writes until the test lets them go.

#include "src/repositories/add_offer_session_repository.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace zv::fakes {

class FakeSessionTable final : public AddOfferSessionTable {
 public:
  SessionResult<std::optional<StoredRow>> read(std::string id) override {
    // Counted before the wait, so held and failing reads are included.
    ++reads;
    co_await wait_while(hold_reads);
    // Tested after the hold, so a test can park a call, set failing and then release it into an
    // error.
    if (failing) co_return std::unexpected(failure());
    // Locked after the last co_await, so the mutex is never held across a suspension.
    std::lock_guard lock(mutex);
    auto it = rows.find(id);
    if (it == rows.end()) co_return std::optional<StoredRow>();
    co_return std::optional<StoredRow>(it->second);
  }

  // op is taken by reference and must stay alive while the write is held.
  SessionResult<void> upsert(const AddOfferSessionWriteOp& op) override {
    co_await wait_while(hold_writes);
    if (failing) co_return std::unexpected(failure());
    auto doc = step_session_to_json(op.session);
    std::lock_guard lock(mutex);
    // Recorded even when the stamp check below keeps the old row.
    written.push_back(op.id);
    auto it = rows.find(op.id);
    // Only a strictly newer stamp replaces a row: over stamp 5, a write at 5 or 4 changes nothing
    // and 6 wins.
    if (it == rows.end() || it->second.updated_at < op.updated_at) rows[op.id] = StoredRow{*doc, op.updated_at};
    co_return std::expected<void, AddOfferSessionRepositoryError>{};
  }

  // Ignores hold_writes; removing an id that is not there succeeds.
  SessionResult<void> remove(std::string id) override {
    if (failing) co_return std::unexpected(failure());
    std::lock_guard lock(mutex);
    rows.erase(id);
    co_return std::expected<void, AddOfferSessionRepositoryError>{};
  }

  // Seeds a row directly, past the flags, the stamp check and the session conversion, so a test
  // can store a document the reader refuses.
  void put(const std::string& id, nlohmann::json data, SessionStamp at = SessionStamp{}) {
    std::lock_guard lock(mutex);
    rows[id] = StoredRow{std::move(data), at};
  }
  bool has(const std::string& id) {
    std::lock_guard lock(mutex);
    return rows.contains(id);
  }

  std::mutex mutex;
  std::map<std::string, StoredRow> rows;
  std::vector<std::string> written;  // ids in the order their upserts ran
  std::atomic<int> reads{0};
  std::atomic<bool> failing{false};
  std::atomic<bool> hold_writes{false};
  std::atomic<bool> hold_reads{false};

 private:
  static AddOfferSessionRepositoryError failure() {
    return AddOfferSessionRepositoryError::database(db::DbError(db::DbError::Kind::Closed, "connection closed"));
  }
  // Polls every millisecond on the caller's executor, leaving it free to run other work. flag
  // refers to a member, so the table must outlive a held call.
  static asio::awaitable<void> wait_while(std::atomic<bool>& flag) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (flag) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
};

}  // namespace zv::fakes
