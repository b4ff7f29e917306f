#pragma once
// The write-back writer: the one consumer of the wizard-session queue. It writes ops one at a
// time in queue order; at shutdown it writes what is already queued until the drain deadline
// and drops the rest, one error line each.

#include "lib/channel/broadcast.hpp"
#include "src/db/pool.hpp"
#include "src/repositories/add_offer_session_repository.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace zv {

struct AddOfferSessionWriterOptions {
  std::chrono::seconds drain_deadline{0};
  // Picks the side when an op and the shutdown are ready together (true: the op).
  // Empty: an even coin, thrown afresh each time.
  std::function<bool()> tie_break;

  // `shutdown_drain_deadline_secs`, a day at most; the coin toss.
  static AddOfferSessionWriterOptions from_config(const config::AppConfig& config);
};

// Writes through `table`, honouring the store's deletions through `gate`.
boost::asio::awaitable<void> run_add_offer_session_writer(WriteBackQueue::Receiver queue,
                                                          channel::BroadcastReceiver shutdown,
                                                          std::shared_ptr<AddOfferSessionTable> table,
                                                          std::shared_ptr<SessionWriteGate> gate,
                                                          AddOfferSessionWriterOptions options);

// On a connection pool (start-up passes the second pool and the store's gate).
boost::asio::awaitable<void> run_add_offer_session_writer(WriteBackQueue::Receiver queue,
                                                          channel::BroadcastReceiver shutdown, db::PoolPtr pool,
                                                          std::shared_ptr<SessionWriteGate> gate,
                                                          AddOfferSessionWriterOptions options);

}  // namespace zv
