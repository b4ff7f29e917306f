#include "src/app/servers/health.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <utility>

#include "lib/asio/task_handle.hpp"

namespace zv::servers {

namespace {
namespace asio = boost::asio;

constexpr std::string_view kHealthQuery = "SELECT 1";

struct Probe {
  std::atomic<bool> ok{false};
  // Both used on the probe's strand only; no emit once the check has ended.
  asio::cancellation_signal cancel;
  bool ended = false;
};

// Runs on the probe's strand under the probe's cancellation signal; the probe keeps the
// signal alive until the check has ended.
asio::awaitable<void> check(db::PoolPtr pool, std::shared_ptr<Probe> probe) {
  struct Ended {
    Probe& probe;
    ~Ended() { probe.ended = true; }
  } ended{*probe};
  // Cancellation shows as a failed wait, not an exception, so every step gives back what it holds.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto conn = co_await pool->get();
  if (!conn) co_return;
  // Prepared once per connection, like every other statement on a pooled connection.
  auto statement = co_await conn->prepare_cached(kHealthQuery);
  if (!statement) co_return;
  auto answered = co_await conn->query_one(**statement, {});
  probe->ok.store(answered.has_value());
}

// The server runs each connection on a strand over the io_context: the probe shares it. A
// strand of our own around that one would put every completion through two strands and the
// type erasure between them.
asio::any_io_executor probe_strand(const asio::any_io_executor& executor) {
  using Tracked = decltype(asio::prefer(std::declval<asio::io_context::executor_type>(),
                                        asio::execution::outstanding_work.tracked));
  if (executor.target<asio::strand<asio::io_context::executor_type>>() || executor.target<asio::strand<Tracked>>())
    return executor;
  return asio::make_strand(executor);
}

}  // namespace

http::Handler health_handler(db::PoolPtr pool) {
  return [pool = std::move(pool)](http::Request&) -> http::asio::awaitable<http::Response> {
    auto strand = probe_strand(co_await http::asio::this_coro::executor);
    auto probe = std::make_shared<Probe>();
    auto task = TaskHandle::spawn(strand, check(pool, probe), probe->cancel.slot());
    auto outcome = co_await task.wait_for(std::chrono::seconds(1));
    if (outcome.kind == TaskOutcome::Kind::TimedOut) {
      // Past the deadline the pending work is dropped: the probe leaves the pool's queue, or
      // closes the connection it is waiting on, instead of piling up behind a stalled database.
      asio::post(strand, [probe] {
        if (!probe->ended) probe->cancel.emit(asio::cancellation_type::terminal);
      });
    }
    const bool healthy = outcome.kind == TaskOutcome::Kind::Completed && probe->ok.load();
    co_return http::empty_response(healthy ? http::Status::ok : http::Status::service_unavailable);
  };
}

}  // namespace zv::servers
