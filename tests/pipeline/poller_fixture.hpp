/*
 * Supplies poller tests with an author, a sample post, a quick queue configuration and a fixture
 * bound to one database. A test inserts payloads as rows of jobs, wraps a task graph in a setup
 * and passes one or more setups to run_until, then reads the results back with SQL. The
 * repositories and the poller work through the fixture's connection pool, while enqueue and count
 * use the database handle directly. The author row is not inserted by the fixture itself, so tests
 * that need it must add it before running jobs.
 */
#pragma once
// Runs the job poller against a test database until a condition holds, then shuts it down
// the way start-up does, and waits for it.

#include "lib/asio/task_handle.hpp"
#include "lib/channel/broadcast.hpp"
#include "lib/log/log.hpp"
#include "src/pipeline/jobs_poller.hpp"
#include "src/pipeline/payload/final_add_offer_msg.hpp"
#include "src/repositories/graph_flow_session_store.hpp"
#include "tests/repositories/pg_fixture.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

namespace zv::pipeline_test {

using pipeline::Json;

// The author of the sample posts; `insert_post_author` gives the database their row.
inline constexpr const char* kPostAuthor = "6f1c2b3a-4d5e-4f60-8172-93a4b5c6d7e8";

// The table name is quoted because user is a reserved word in PostgreSQL.
inline void insert_post_author(const pg_test::TestDatabase& db) {
  db.exec(fmt::format("INSERT INTO \"user\" (provider_user_id, last_log_in, display_name, notify_by_email, id) "
                      "VALUES ('user_1', now(), 'Ann', false, '{}')",
                      kPostAuthor));
}

// A finished post in Berlin by `kPostAuthor`.
inline pipeline::FinalAddOfferMsg sample_post(std::string job_id, HobbyChoice hobby,
                                              pipeline::TitleOrParentMsg title = Title{"Evening games"},
                                              double lat = 52.52, double lng = 13.405) {
  pipeline::FinalAddOfferMsg m;
  m.job_id = std::move(job_id);
  m.step_session.step1_data = std::move(hobby);
  m.step_session.step2_data = {std::move(title), "Weekly games in the park", "offer", {}};
  // Filled by position: coordinates, country, region, city. The region is left empty and Berlin is
  // the city.
  m.step_session.step3_data = {{lat, lng}, "de", std::nullopt, "Berlin"};
  m.user_id = *db::Uuid::parse(kPostAuthor);
  return m;
}

// Polling every 10 ms keeps the tests short, and a batch of one lets several pollers share the
// queue. The heartbeat of 1 s lies well within the lease of 60 s.
inline config::JobQueueConfig test_queue_config() {
  config::JobQueueConfig c;
  c.poll_interval_ms = 10;
  c.batch_size = 1;
  c.lease_window_secs = 60;
  c.heartbeat_interval_secs = 1;
  c.max_attempts = 5;
  return c;
}

// Reads what the poller needs straight from the JSON the test built.
inline std::expected<pipeline::PayloadView, std::string> read_test_payload(const Json& payload) {
  // The order of the checks matters: looking up an absent key with [] on a const JSON object is
  // undefined, so contains comes first.
  if (!payload.is_object() || !payload.contains("job_id") || !payload["job_id"].is_string()) {
    return std::unexpected("missing field `job_id`");
  }
  pipeline::PayloadView view{payload["job_id"].get<std::string>(), payload, std::nullopt};
  // A missing path gives null, which the next line passes over. A HobbyId that is present must be
  // a string, or get throws.
  auto step1 = payload.value("/step_session/step1_data"_json_pointer, Json());
  if (step1.is_object() && step1.contains("HobbyId")) view.existing_hobby_id = step1["HobbyId"].get<std::string>();
  return view;
}

// Keeps a reference to the database, which therefore has to outlive the fixture.
struct PollerFixture {
  explicit PollerFixture(const pg_test::TestDatabase& db, std::size_t pool_size = 6) : db(db), pg(db, pool_size) {}

  // The same queue configuration feeds the repository and the poller options, so both work with
  // the same limits. The backoff unit is cut to 1 ms so that retries do not slow the tests.
  pipeline::JobsPollerSetup setup(task_graph::GraphPtr graph, config::JobQueueConfig queue = test_queue_config()) {
    pipeline::JobsPollerSetup s;
    s.worker_id = pipeline::make_worker_id();
    s.jobs = std::make_shared<JobsRepository>(pg.pool, queue);
    s.graph = std::move(graph);
    s.sessions = std::make_shared<GraphFlowSessionStore>(pg.pool);
    s.pool = pg.pool;
    s.read_payload = read_test_payload;
    s.local_dev_mode = true;
    s.options = pipeline::PollerOptions::from_config(queue);
    s.options.backoff_unit = std::chrono::milliseconds(1);
    return s;
  }

  // The extra texts are pasted straight after the last column and the last value, so a non-empty
  // one must begin with a comma, and both must list the same number of items.
  void enqueue(const Json& payload, const std::string& extra_columns = "", const std::string& extra_values = "") {
    db.exec(fmt::format("INSERT INTO jobs (id, payload, trace_context{}) VALUES (gen_random_uuid(), '{}'::jsonb, '{{}}'{})",
                        extra_columns, escape(payload.dump()), extra_values));
  }
  // Doubles single quotes, so "it's" becomes "it''s". Backslashes stay single because standard
  // PostgreSQL strings take them literally, and the JSON escapes reach the jsonb cast unchanged.
  static std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
      out += c;
      if (c == '\'') out += '\'';
    }
    return out;
  }

  // Runs the pollers until `done` holds (checked every few milliseconds, at most 60 s), then
  // sends the shutdown signal and waits for them.
  bool run_until(std::vector<pipeline::JobsPollerSetup> setups, std::function<bool()> done) {
    // The coroutine reaches its captures through this closure, so the closure is a named local
    // that lives until pg.run returns.
    auto driver = [&]() -> boost::asio::awaitable<bool> {
      auto executor = co_await boost::asio::this_coro::executor;
      auto [shutdown, initial] = channel::make_broadcast();
      std::vector<TaskHandle> pollers;
      for (auto& s : setups) pollers.push_back(TaskHandle::spawn(executor, pipeline::jobs_poller(std::move(s), shutdown.subscribe())));
      boost::asio::steady_timer timer(executor);
      bool held = false;
      // 6000 rounds of 10 ms make the 60 s limit. The condition is tested before the first wait,
      // and held keeps its last answer for the return value.
      for (int i = 0; i < 6000 && !(held = done()); ++i) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      (void)shutdown.send();
      // The pollers are stopped and awaited after a timeout as well. Each has 30 s to finish, and
      // one that ends in any other way than completion fails the test.
      for (auto& p : pollers) {
        auto outcome = co_await p.wait_for(std::chrono::seconds(30));
        EXPECT_EQ(outcome.kind, TaskOutcome::Kind::Completed) << outcome.failure;
      }
      co_return held;
    };
    return pg.run(driver());
  }
  bool run_until(pipeline::JobsPollerSetup setup, std::function<bool()> done) {
    std::vector<pipeline::JobsPollerSetup> setups;
    setups.push_back(std::move(setup));
    return run_until(std::move(setups), std::move(done));
  }

  // The argument is placed directly after FROM, so it may carry a WHERE clause.
  std::string count(const std::string& table_and_condition) {
    return db.scalar("SELECT count(*) FROM " + table_and_condition);
  }

  const pg_test::TestDatabase& db;
  repo_test::PgFixture pg;
};

}  // namespace zv::pipeline_test
