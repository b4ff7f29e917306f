#include "src/db/query.hpp"
#include "tests/pipeline/poller_fixture.hpp"

#include <atomic>
#include <limits>
#include <map>
#include <optional>

namespace zv::pipeline_test {
namespace {

using namespace std::chrono_literals;
using task_graph::Error;
using task_graph::TaskResult;
using task_graph::TaskRun;

constexpr const char* kJob = "5a0c1b52-7d2e-4c36-9a5c-3d2b9e0f4a11";

Json payload(const std::string& job_id = kJob) {
  return Json{{"job_id", job_id}, {"user_id", "b2d4c0f8-7a52-4bb8-9f6d-1e0a6f3c2d44"},
              {"step_session", {{"step1_data", {{"HobbyId", "9f08de4c-bcc5-5d77-9256-0a051cfb5f6e"}}}}}};
}

// Fails its first `failures` runs (all of them when negative), then ends the flow.
class FlakyTask final : public task_graph::Task {
 public:
  FlakyTask(std::string id, int failures) : id_(std::move(id)), failures_(failures) {}
  std::string id() const override { return id_; }
  TaskRun run(task_graph::ContextPtr context) const override {
    const int run = ++runs_;
    context->set_json(id_ + ".runs", run);
    if (failures_ < 0 || run <= failures_) co_return std::unexpected(Error::task_failed("boom"));
    co_return TaskResult::end_with("done");
  }
  int runs() const { return runs_; }

 private:
  std::string id_;
  int failures_;
  mutable std::atomic<int> runs_{0};
};

class ContinueTask final : public task_graph::Task {
 public:
  std::string id() const override { return "entry_router"; }
  TaskRun run(task_graph::ContextPtr) const override { co_return TaskResult::continue_with("Entry router"); }
};

task_graph::GraphPtr graph_with(std::shared_ptr<FlakyTask> flaky) {
  auto g = std::make_shared<task_graph::Graph>("add_offer_graph", 300s);
  g->add_task(std::make_shared<ContinueTask>()).add_task(flaky).add_edge("entry_router", flaky->id());
  return g;
}

std::vector<std::string> warnings(const log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.records()) {
    if (r.level == log::Level::warn && r.target == "server::add_offer::flow") out.push_back(r.message);
  }
  return out;
}

TEST(JobsPollerOptions, AnAbsurdHeartbeatIntervalIsCappedAtADay) {
  auto queue = test_queue_config();
  queue.heartbeat_interval_secs = 15;
  EXPECT_EQ(pipeline::PollerOptions::from_config(queue).heartbeat_interval, std::chrono::seconds(15));
  queue.heartbeat_interval_secs = std::numeric_limits<std::uint64_t>::max();  // was -1 s
  EXPECT_EQ(pipeline::PollerOptions::from_config(queue).heartbeat_interval, std::chrono::hours(24));
}

TEST(JobsPollerPg, RetriesAFailingStepAndCountsAgainAfterASuccess) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  log::ScopedCapture capture("info");
  PollerFixture f(db);
  auto flaky = std::make_shared<FlakyTask>("second", 2);
  f.enqueue(payload());
  ASSERT_TRUE(f.run_until(f.setup(graph_with(flaky)), [&] { return f.count("jobs") == "0"; }));
  const std::string label = R"(Flow execution failed: TaskExecutionFailed("boom") for job )" + std::string(kJob);
  EXPECT_EQ(warnings(capture.sink()), (std::vector<std::string>{label + " (retry 1/5). Retrying in 2s...",
                                                               label + " (retry 2/5). Retrying in 4s..."}));
  EXPECT_TRUE(capture.sink().contains("Creating new session for job " + std::string(kJob)));
  EXPECT_TRUE(capture.sink().contains("Add offer flow completed successfully for job " + std::string(kJob)));
  EXPECT_EQ(f.count("graph_flow_sessions"), "0");
  EXPECT_EQ(f.count("moderation_failed_offers"), "0");
  EXPECT_EQ(flaky->runs(), 3);
}

TEST(JobsPollerPg, SixConsecutiveFailuresAreRecordedAndTheJobReleased) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  log::ScopedCapture capture("info");
  PollerFixture f(db);
  auto flaky = std::make_shared<FlakyTask>("second", -1);
  f.enqueue(payload());
  auto queue = test_queue_config();
  queue.max_attempts = 1;  // no second pickup
  ASSERT_TRUE(f.run_until(f.setup(graph_with(flaky), queue), [&] { return f.count("jobs WHERE last_error IS NOT NULL") == "1"; }));
  EXPECT_EQ(warnings(capture.sink()).size(), 5u);
  const auto reason = db.scalar("SELECT reason FROM moderation_failed_offers");
  EXPECT_TRUE(reason.starts_with("Flow exhausted retries: Unexpected error at ")) << reason;
  EXPECT_EQ(db.scalar("SELECT payload->>'job_id' FROM moderation_failed_offers"), kJob);
  EXPECT_EQ(db.scalar("SELECT last_error FROM jobs"), reason);
  EXPECT_EQ(db.scalar("SELECT claimed_at IS NULL AND claimed_by IS NULL FROM jobs"), "t");
  const auto row = db.scalar("SELECT id FROM jobs");
  std::vector<std::string> errors;
  for (const auto& r : capture.sink().records()) {
    if (r.level == log::Level::error) errors.push_back(r.message);
  }
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], R"(Flow execution failed: TaskExecutionFailed("boom") for job )" + std::string(kJob) +
                           " after 6 retries.");
  EXPECT_EQ(errors[1], "FLOW_PERMANENT_FAILURE job_id=" + row + " reason=" + reason);
  // The session stays for the next pickup, at the failing task.
  EXPECT_EQ(db.scalar("SELECT current_task_id FROM graph_flow_sessions"), "second");
}

TEST(JobsPollerPg, NewSessionsGetThePresetsAndStoredOnesResumeUntouched) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  log::ScopedCapture capture("info");
  PollerFixture f(db);
  // A flow that never completes keeps its session for inspection; the first task's step is saved.
  auto flaky = std::make_shared<FlakyTask>("second", -1);
  auto custom = Json{{"job_id", "c1"}, {"step_session", {{"step1_data", {{"OwnHobby", {{"hobby", "Go"}}}}}}}};
  f.enqueue(payload());
  f.enqueue(custom);
  db.exec("INSERT INTO graph_flow_sessions VALUES ('c1', 'default', 'second', NULL, "
          "'{\"data\": {\"kept\": 1}, \"chat_history\": {\"messages\": [], \"max_messages\": 1000}}')");
  auto queue = test_queue_config();
  queue.max_attempts = 1;
  ASSERT_TRUE(f.run_until(f.setup(graph_with(flaky), queue), [&] { return f.count("jobs WHERE last_error IS NOT NULL") == "2"; }));
  EXPECT_EQ(Json::parse(db.scalar(fmt::format("SELECT context->'data' FROM graph_flow_sessions WHERE id = '{}'", kJob))),
            Json({{"final_add_offer_msg", payload()},
                  {"local_dev_mode", true},
                  {"detected_language", "en"},
                  {"is_lakera_flagged", false},
                  {"is_prohibited_content_checked", true},
                  {"is_relevance_checked", true},
                  {"hobby_id", "9f08de4c-bcc5-5d77-9256-0a051cfb5f6e"},
                  {"hobby_route", "existing"}}));
  EXPECT_EQ(db.scalar(fmt::format("SELECT context->'chat_history' FROM graph_flow_sessions WHERE id = '{}'", kJob)),
            R"({"messages": [], "max_messages": 1000})");
  EXPECT_TRUE(capture.sink().contains("Resuming existing session for job c1 at step second"));
  // A failed step saves nothing; the stored context is as it was.
  EXPECT_EQ(Json::parse(db.scalar("SELECT context->'data' FROM graph_flow_sessions WHERE id = 'c1'")), Json({{"kept", 1}}));
  EXPECT_EQ(flaky->runs(), 12);
}

// Ends once the job's lease was renewed twice while it ran, so at least once by a periodic
// tick and not only by the one at the start (fails after ten seconds without).
class WaitsForAHeartbeat final : public task_graph::Task {
 public:
  explicit WaitsForAHeartbeat(db::PoolPtr pool) : pool_(std::move(pool)) {}
  std::string id() const override { return "second"; }
  TaskRun run(task_graph::ContextPtr) const override {
    std::optional<std::string> last;
    int renewals = 0;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 200; ++i) {
      auto conn = co_await pool_->get();
      if (!conn) co_return std::unexpected(Error::task_failed("no connection"));
      const db::Params none;
      auto stamp = co_await conn->query_one("SELECT claimed_at::text FROM jobs", none);
      if (!stamp) co_return std::unexpected(Error::task_failed(stamp.error().display()));
      db::RowReader reader(*stamp);
      auto text = reader.text(0);
      if (last && text != *last && ++renewals == 2) co_return TaskResult::end_with("renewed");
      last = text;
      timer.expires_after(std::chrono::milliseconds(50));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return std::unexpected(Error::task_failed("lease never renewed"));
  }

 private:
  db::PoolPtr pool_;
};

TEST(JobsPollerPg, TheHeartbeatRenewsTheLeaseWhileTheJobRuns) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  PollerFixture f(db);
  auto g = std::make_shared<task_graph::Graph>("add_offer_graph", 300s);
  g->add_task(std::make_shared<ContinueTask>())
      .add_task(std::make_shared<WaitsForAHeartbeat>(f.pg.pool))
      .add_edge("entry_router", "second");
  f.enqueue(payload());
  auto queue = test_queue_config();
  queue.max_attempts = 1;
  ASSERT_TRUE(f.run_until(f.setup(g, queue), [&] { return f.count("jobs") == "0" || f.count("moderation_failed_offers") != "0"; }));
  EXPECT_EQ(f.count("jobs"), "0");
  EXPECT_EQ(f.count("moderation_failed_offers"), "0");
}

// A job that ends while its heartbeat still opens a connection or runs its statement waits for
// it: the connection stays in the pool for the next job instead of being dropped half-open.
TEST(JobsPollerPg, AJobThatEndsDuringItsHeartbeatKeepsTheHeartbeatsConnection) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  PollerFixture f(db, 2);
  auto flaky = std::make_shared<FlakyTask>("second", 0);
  constexpr int kJobs = 5;
  for (int i = 0; i < kJobs; ++i) f.enqueue(payload(db::Uuid::new_v4().to_string()));
  // The pool is looked at between two pickups and before the shutdown: a pickup cut off by the
  // shutdown drops its connection, which says nothing about the heartbeat.
  std::optional<db::Pool::Status> status;
  ASSERT_TRUE(f.run_until(f.setup(graph_with(flaky)), [&] {
    if (flaky->runs() != kJobs || f.count("jobs") != "0") return false;
    const auto now = f.pg.pool->status();
    if (now.idle != now.size) return false;
    status = now;
    return true;
  }));
  // However the beats fall against the jobs, no connection is opened twice: the job's and (when
  // a beat met a busy one) the heartbeat's are kept for the next job.
  ASSERT_TRUE(status);
  EXPECT_LE(status->opened, 2u);
  EXPECT_EQ(status->size, status->opened);
}

// The first beat goes before the job's work, not beside it: with connections to spare, the
// claim, the beat and every statement of the jobs run on the one connection the claim gave back.
TEST(JobsPollerPg, TheClaimTheFirstHeartbeatAndTheJobShareOneConnection) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  PollerFixture f(db, 6);
  auto flaky = std::make_shared<FlakyTask>("second", 0);
  constexpr int kJobs = 5;
  for (int i = 0; i < kJobs; ++i) f.enqueue(payload(db::Uuid::new_v4().to_string()));
  // Later beats race the job by design; far apart, none falls inside a job on a loaded machine.
  auto queue = test_queue_config();
  queue.heartbeat_interval_secs = 30;
  ASSERT_TRUE(f.run_until(f.setup(graph_with(flaky), queue), [&] { return f.count("jobs") == "0"; }));
  EXPECT_EQ(flaky->runs(), kJobs);
  EXPECT_EQ(f.pg.pool->status().opened, 1u);
}

TEST(JobsPollerPg, ALapsedLeaseIsClaimedAgainByAnotherWorker) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  PollerFixture f(db);
  auto flaky = std::make_shared<FlakyTask>("second", 0);
  f.enqueue(payload(), ", claimed_at, claimed_by, attempts", ", now() - interval '2 minutes', 'worker-gone', 1");
  f.enqueue(payload("0a9e0d4e-1111-4c36-9a5c-3d2b9e0f4a11"), ", claimed_at, claimed_by, attempts",
            ", now(), 'worker-alive', 1");
  ASSERT_TRUE(f.run_until(f.setup(graph_with(flaky)), [&] { return f.count("jobs") == "1"; }));
  EXPECT_EQ(db.scalar("SELECT claimed_by FROM jobs"), "worker-alive");
  EXPECT_EQ(flaky->runs(), 1);
}

TEST(JobsPollerPg, AnUndecodablePayloadKeepsItsClaimAndTheQueueGoesOn) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  log::ScopedCapture capture("info");
  PollerFixture f(db);
  auto flaky = std::make_shared<FlakyTask>("second", 0);
  f.enqueue(Json{{"no_job_id", true}});
  f.enqueue(payload());
  ASSERT_TRUE(f.run_until(f.setup(graph_with(flaky)), [&] { return f.count("jobs") == "1"; }));
  EXPECT_EQ(warnings(capture.sink()),
            std::vector<std::string>{"Jobs poller pickup failed: Serialization error: Failed to deserialize job "
                                     "payload: missing field `job_id`; backing off"});
  EXPECT_EQ(db.scalar("SELECT claimed_at IS NOT NULL AND attempts = 1 FROM jobs"), "t");
  EXPECT_TRUE(capture.sink().contains("Jobs poller received shutdown signal") ||
              capture.sink().contains("Jobs poller received shutdown signal during pickup"));
}

// Decoding belongs to the pickup: its span fails with the payload, and the carrier of a job
// that does not decode is never read.
TEST(JobsPollerPg, AnUndecodablePayloadFailsThePickupSpanAndItsCarrierIsNotRead) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  log::ScopedCapture capture("trace");
  PollerFixture f(db);
  f.enqueue(Json{{"no_job_id", true}});
  db.exec("UPDATE jobs SET trace_context = '{\"traceparent\": 5}'");
  ASSERT_TRUE(f.run_until(f.setup(graph_with(std::make_shared<FlakyTask>("second", 0))),
                          [&] { return capture.sink().contains("Jobs poller pickup failed: Serialization error: "
                                                               "Failed to deserialize job payload: missing field "
                                                               "`job_id`; backing off"); }));
  const auto names = capture.sink().ended_spans();
  const auto fields = capture.sink().ended_span_fields();
  std::vector<std::string> pickups;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != "db.operation") continue;
    std::map<std::string, std::string> by_key;
    for (const auto& field : fields[i]) by_key[field.key] = field.value;
    if (by_key["operation"] == "jobs.pickup") pickups.push_back(by_key["outcome"]);
  }
  ASSERT_FALSE(pickups.empty());
  EXPECT_EQ(pickups.front(), "failure");
  EXPECT_FALSE(capture.sink().contains("ignoring an unparseable trace carrier on pickup; starting a root trace"));
}

}  // namespace
}  // namespace zv::pipeline_test
