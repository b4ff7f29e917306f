#include "src/core/servers/health.hpp"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>

#include "lib/asio/task_handle.hpp"

namespace zv::servers {

namespace {
constexpr std::string_view kHealthQuery = "SELECT 1";
}  // namespace

http::Handler health_handler(db::PoolPtr pool) {
  return [pool = std::move(pool)](http::Request&) -> http::asio::awaitable<http::Response> {
    // The probe runs as its own task: when the deadline passes it is left to finish (and give
    // its connection back) by itself while the answer goes out.
    auto ok = std::make_shared<std::atomic<bool>>(false);
    auto probe = [](db::PoolPtr pool, std::shared_ptr<std::atomic<bool>> ok) -> http::asio::awaitable<void> {
      auto conn = co_await pool->get();
      if (!conn) co_return;
      // Prepared once per connection, like every other statement on a pooled connection.
      auto statement = co_await conn->prepare_cached(kHealthQuery);
      if (!statement) co_return;
      auto answered = co_await conn->query_one(**statement, {});
      ok->store(answered.has_value());
    };
    auto task = TaskHandle::spawn(co_await http::asio::this_coro::executor, probe(pool, ok));
    auto outcome = co_await task.wait_for(std::chrono::seconds(1));
    const bool healthy = outcome.kind == TaskOutcome::Kind::Completed && ok->load();
    co_return http::empty_response(healthy ? http::Status::ok : http::Status::service_unavailable);
  };
}

}  // namespace zv::servers
