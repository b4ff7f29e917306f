// A contention run under SERIALIZABLE, as CockroachDB runs every transaction: submissions that
// claim a wizard session (three at once for each session, as a retried or doubled submit sends
// them) and queue its job with the claim's published mark, while pollers pick the jobs up and
// complete them, all against the loopback PostgreSQL with serializable as its default. Run
// once with one attempt per transaction (what the database's refusals cost without retries)
// and once with the retry settings the server uses; prints the failures of each run.
// Needs ZV_PG_HOST / ZV_PG_PORT / ZV_PG_USER.
#include "src/db/pool.hpp"
#include "src/db/retry.hpp"
#include "src/repositories/add_offer_session_claims.hpp"
#include "src/repositories/jobs_repository.hpp"
#include "tests/support/pg_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace zv;

constexpr int kSessionsAtOnce = 8;  // each submitted three times together
constexpr int kPollers = 4;
constexpr auto kDuration = 10s;

struct Counts {
  std::atomic<long> submissions{0}, published{0}, submit_failed{0}, pickups{0}, pickup_failed{0}, refusals{0};
};

std::mutex first_other_mutex;
std::string first_other;

// Whether the failure is the database's refusal to serialize; the first other one is kept.
template <typename E>
bool refused(const E& e) {
  const std::string text = e.display();
  if (text.find("could not serialize") != std::string::npos) return true;
  std::lock_guard lock(first_other_mutex);
  if (first_other.empty()) first_other = text;
  return false;
}

void run(const pg_test::TestDatabase& db, db::SerializationRetry retry, std::string_view label) {
  db.exec("DELETE FROM jobs; DELETE FROM add_offer_session_claims");
  asio::io_context io;
  auto pool = db::Pool::create(io.get_executor(), db::postgres_config(db.config()), std::nullopt, 24);
  pool->set_serialization_retry(retry);
  config::JobQueueConfig queue{.poll_interval_ms = 0, .batch_size = 2, .lease_window_secs = 60,
                               .heartbeat_interval_secs = 10, .max_attempts = 5};
  auto jobs = std::make_shared<JobsRepository>(pool, queue);
  auto claims = std::make_shared<AddOfferSessionClaims>(pool);
  Counts counts;
  std::atomic<bool> stop{false};
  const auto user = db::Uuid::new_v4();
  const nlohmann::json published_session = *step_session_to_json(StepSession{
      HobbyId{"h"}, DescribeStep{Title{"Title"}, "Offer text", "lesson", {}}, LocationStep{{1, 2}, "de", {}, {}}});

  auto submit = [&](std::string id) -> asio::awaitable<void> {
    ++counts.submissions;
    auto claimed = co_await claims->claim(id, user);
    if (!claimed) {
      ++counts.submit_failed;
      if (refused(claimed.error())) ++counts.refusals;
      co_return;
    }
    auto* claim = std::get_if<SessionClaim>(&*claimed);
    if (claim == nullptr) co_return;  // another of the three holds it or published it
    const SessionClaim mine = *claim;
    JobsRepository::EnqueueGuard guard = [mine, record = published_session](db::QueryClient& tx) {
      return AddOfferSessionClaims::mark_published(tx, mine, record);
    };
    nlohmann::json payload = nlohmann::json::object();
    payload["job_id"] = id;
    auto queued = co_await jobs->enqueue_job_guarded(std::move(payload), std::nullopt, std::move(guard));
    if (!queued) {
      ++counts.submit_failed;
      if (refused(queued.error())) ++counts.refusals;
      co_await claims->release(mine);
    } else if (*queued) {
      ++counts.published;
    }
  };
  for (int s = 0; s < kSessionsAtOnce; ++s) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      while (!stop) {
        const std::string id = db::Uuid::new_v4().to_string();
        for (int i = 0; i < 2; ++i) asio::co_spawn(io, submit(id), asio::detached);
        co_await submit(id);
      }
    }, asio::detached);
  }
  for (int p = 0; p < kPollers; ++p) {
    asio::co_spawn(io, [&, p]() -> asio::awaitable<void> {
      asio::steady_timer idle(io);
      while (!stop) {
        auto picked = co_await jobs->pickup_job(fmt::format("worker-{}", p));
        if (!picked) {
          ++counts.pickup_failed;
          if (refused(picked.error())) ++counts.refusals;
          continue;
        }
        if (!*picked) {
          idle.expires_after(5ms);
          co_await idle.async_wait(asio::use_awaitable);
          continue;
        }
        ++counts.pickups;
        auto done = co_await jobs->complete_job((*picked)->id);
        if (!done) ++counts.pickup_failed;
      }
    }, asio::detached);
  }
  asio::steady_timer end(io, kDuration);
  end.async_wait([&](auto) { stop = true; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  std::printf("%-22s attempts %d: %ld submissions, %ld published, %ld failed; %ld pickups, %ld failed; "
              "%ld failures were 40001\n",
              std::string(label).c_str(), retry.attempts, counts.submissions.load(), counts.published.load(),
              counts.submit_failed.load(), counts.pickups.load(), counts.pickup_failed.load(), counts.refusals.load());
  if (!first_other.empty()) std::printf("  first other failure: %s\n", first_other.c_str());
  first_other.clear();
}

}  // namespace

int main() {
  auto db = pg_test::TestDatabase::create();
  if (!db) {
    std::fprintf(stderr, "ZV_PG_HOST is not set\n");
    return 1;
  }
  db->exec(fmt::format("ALTER DATABASE \"{}\" SET default_transaction_isolation = 'serializable'", db->name()));
  run(*db, db::SerializationRetry{.attempts = 1}, "without retries");
  run(*db, db::SerializationRetry{}, "with retries");
  return 0;
}
