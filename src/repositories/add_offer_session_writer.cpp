/*
 * Takes wizard sessions off the queue and writes them one at a time through the gate, which knows
 * about deletions. The main loop sleeps until the queue or the shutdown broadcast is ready and
 * logs a failed write without trying again. A shutdown hands over to the drain, which works
 * through the queue under one deadline; when a write outlasts it, the remaining ops are logged,
 * forgotten by the gate and dropped. Both public entry points run the same loop and differ only in
 * where the table comes from.
 */
#include "src/repositories/add_offer_session_writer.hpp"

#include "lib/duration/duration.hpp"
#include "lib/log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <random>

namespace zv {

namespace {

constexpr std::string_view kTarget = "server::repositories::add_offer_session_writer";

using Clock = std::chrono::steady_clock;
using WriteResult = std::expected<void, AddOfferSessionRepositoryError>;

// Table and gate are shared because an abandoned write may outlive the writer and still needs
// them.
struct Writer {
  WriteBackQueue::Receiver queue;
  channel::BroadcastReceiver shutdown;
  std::shared_ptr<AddOfferSessionTable> table;
  std::shared_ptr<SessionWriteGate> gate;
  AddOfferSessionWriterOptions options;
};

// The moment the drain must end, or none when it cannot be represented.
std::optional<Clock::time_point> drain_deadline(std::chrono::seconds secs) {
  const auto now = Clock::now();
  // Measures the room left before adding: now + secs could overflow, while this subtraction
  // cannot. A value such as seconds::max() exceeds the room and gives no deadline.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  if (secs >= room) return std::nullopt;
  return now + secs;
}

// Runs the write on its own so that the drain can stop waiting for it at the deadline; an
// abandoned write either lands or not, and the table stays consistent either way.
asio::awaitable<std::optional<WriteResult>> write_until(const Writer& w, AddOfferSessionWriteOp op,
                                                        Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  // Room for one result is enough, so the write can hand it over without waiting, even when nobody
  // is listening any more.
  auto [done_tx, done_rx] = channel::BoundedQueue<WriteResult>::create(1);
  // The coroutine holds its own op and shares of gate and table; a reference to w would dangle
  // once the drain has returned.
  asio::co_spawn(
      executor,
      [gate = w.gate, table = w.table, op = std::move(op), tx = std::move(done_tx)]() mutable -> asio::awaitable<void> {
        auto result = co_await gate->write(*table, op);
        (void)tx.try_send(std::move(result));
      },
      asio::detached);
  // An absolute time, so writes late in the drain get only what is left; one already past fires at
  // once.
  asio::steady_timer timer(executor, deadline);
  if (!done_rx.ready()) co_await (done_rx.async_wait_ready() || timer.async_wait(asio::use_awaitable));
  // The result is looked at before giving up, so a write that finishes just as the timer fires
  // still counts.
  if (auto result = done_rx.try_receive()) co_return std::move(*result);
  co_return std::nullopt;
}

asio::awaitable<void> drain(Writer& w) {
  // Fixed once for the whole drain and not renewed for each op.
  const auto deadline = drain_deadline(w.options.drain_deadline);
  for (;;) {
    auto next = w.queue.try_receive();
    if (!next) break;
    auto op = std::move(*next);
    // Copied because the op is moved into the write, while a failure line still needs its id and
    // stamp.
    const auto id = op.id;
    const auto stamp = op.updated_at;
    // Empty means the deadline passed; a held error means the write itself failed, which does not
    // stop the drain.
    std::optional<WriteResult> result;
    if (deadline) result = co_await write_until(w, std::move(op), *deadline);
    else result = co_await w.gate->write(*w.table, op);
    if (!result) {
      std::size_t dropped = 0;
      // The op in flight is not among these: with a, b and c queued and a hanging, two are
      // dropped.
      while (auto rest = w.queue.try_receive()) {
        log::error(kTarget, "Drain deadline exceeded; dropping queued add_offer_session upsert id={} updated_at={}",
                   rest->id, format_session_stamp(rest->updated_at));
        // No write will come to release this op in the gate, so its id would otherwise stay
        // tracked.
        w.gate->forget(*rest);
        ++dropped;
      }
      log::error(kTarget, "Add-offer-session writer drain deadline exceeded; {} ops dropped", dropped);
      co_return;
    }
    if (!*result) {
      log::error(kTarget, "Drain-time CRDB upsert failed for add_offer_session {} (updated_at={}): {}", id,
                 format_session_stamp(stamp), result->error().debug());
    }
  }
  log::info(kTarget, "Add-offer-session writer drain complete");
}

asio::awaitable<void> run(Writer w) {
  using namespace asio::experimental::awaitable_operators;
  std::mt19937 random(std::random_device{}());
  std::bernoulli_distribution coin(0.5);
  for (;;) {
    // Waits only when neither side is ready, so a backlog is worked off without needless
    // suspension.
    if (!w.queue.ready() && !w.shutdown.ready()) {
      co_await (w.queue.async_wait_ready() || w.shutdown.async_wait_ready());
    }
    bool take_op = w.queue.ready();
    // Both ready: neither side has priority.
    if (take_op && w.shutdown.ready()) take_op = w.options.tie_break ? w.options.tie_break() : coin(random);
    // The shutdown is consumed only here. If an op wins the toss, the shutdown stays ready and is
    // weighed again next time: three queued ops all go first with a chance of 1 in 8.
    if (!take_op) {
      (void)w.shutdown.try_receive();
      log::info(kTarget, "Add-offer-session writer received shutdown; draining queue");
      co_await drain(w);
      co_return;
    }
    // A closed queue also counts as ready once it is empty, and then yields nothing, which ends
    // the writer.
    auto next = w.queue.try_receive();
    if (!next) {
      log::info(kTarget, "Add-offer-session writer channel closed; exiting");
      co_return;
    }
    auto result = co_await w.gate->write(*w.table, *next);
    if (!result) {
      log::error(kTarget, "Background CRDB upsert failed for add_offer_session {} (updated_at={}): {}", next->id,
                 format_session_stamp(next->updated_at), result.error().debug());
    }
  }
}

}  // namespace

AddOfferSessionWriterOptions AddOfferSessionWriterOptions::from_config(const config::AppConfig& config) {
  // The empty second value leaves ties to the coin.
  return {duration::capped<std::chrono::seconds>(config.session_cache_config.shutdown_drain_deadline_secs), {}};
}

asio::awaitable<void> run_add_offer_session_writer(WriteBackQueue::Receiver queue, channel::BroadcastReceiver shutdown,
                                                   std::shared_ptr<AddOfferSessionTable> table,
                                                   std::shared_ptr<SessionWriteGate> gate,
                                                   AddOfferSessionWriterOptions options) {
  // A named value, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  Writer writer{std::move(queue), std::move(shutdown), std::move(table), std::move(gate), options};
  co_await run(std::move(writer));
}

asio::awaitable<void> run_add_offer_session_writer(WriteBackQueue::Receiver queue, channel::BroadcastReceiver shutdown,
                                                   db::PoolPtr pool, std::shared_ptr<SessionWriteGate> gate,
                                                   AddOfferSessionWriterOptions options) {
  Writer writer{std::move(queue), std::move(shutdown), make_pg_session_table(std::move(pool)), std::move(gate),
                options};
  co_await run(std::move(writer));
}

}  // namespace zv
