// The hobby tasks one by one on a context the test builds, against PostgreSQL.

#include "src/pipeline/helpers.hpp"
#include "src/pipeline/hobby_tasks.hpp"
#include "src/pipeline/insert_hobby_task.hpp"
#include "src/pipeline/job_payload.hpp"
#include "src/pipeline/router_tasks.hpp"
#include "tests/repositories/pg_fixture.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

namespace zv::pipeline {
namespace {

using R = HobbyValidationResult;
// These two ids are expected to be seeded hobbies: the tests look for kChess behind the name
// 'Chess', and AddHobbyPg hangs an extra English translation on kFootball. A changed seed has to
// be followed here.
constexpr const char* kChess = "9f08de4c-bcc5-5d77-9256-0a051cfb5f6e";
constexpr const char* kFootball = "53d70c9d-b139-5b95-9b1f-01adccc8744d";
constexpr const char* kJob = "5a0c1b52-7d2e-4c36-9a5c-3d2b9e0f4a11";

// Builds a complete offer message in which only the hobby varies, and passes it through the
// pipeline's own serializer, so the tasks read the same JSON shape that a real job carries. The
// parsed user id is dereferenced unchecked, which holds as long as the literal stays a well-formed
// UUID.
Json payload(HobbyChoice hobby) {
  FinalAddOfferMsg m;
  m.job_id = kJob;
  m.step_session.step1_data = std::move(hobby);
  m.step_session.step2_data = {Title{"Evening games"}, "Weekly games", "offer", {}};
  m.step_session.step3_data = {{1, 2}, "de", std::nullopt, std::nullopt};
  m.user_id = *db::Uuid::parse("6f1c2b3a-4d5e-4f60-8172-93a4b5c6d7e8");
  return final_add_offer_msg_to_value(m);
}

// The context is taken by value so that the coroutine frame owns a reference to it. The task comes
// by reference and has to outlive the await.
boost::asio::awaitable<TaskExpected<TaskResult>> run_on(const task_graph::Task& task, FlowContextPtr context) {
  co_return co_await task.run(std::move(context));
}

// Keeps the context next to the result, because the tasks report through both: the response is in
// the result, the values for later tasks are in the context.
struct Run {
  FlowContextPtr context;
  TaskExpected<TaskResult> result;
};

// Gives the task a context of its own holding just the listed keys, so nothing written by an
// earlier run can satisfy a later one. The caller's pointer is copied into the coroutine, not
// moved, as it is returned afterwards.
Run run_task(repo_test::PgFixture& f, const task_graph::Task& task, std::map<std::string, Json> data) {
  auto context = std::make_shared<FlowContext>(std::move(data), task_graph::ChatHistory(kChatHistoryLimit));
  auto result = f.run(run_on(task, context));
  return {context, std::move(result)};
}

// Fills in what AddHobbyTask reads once validation is over. The same name goes into the payload
// and into source_hobby_name, so the two cannot disagree: with "Padel" both say "Padel".
std::map<std::string, Json> verdict_context(Json verdict, std::string name = "Chess") {
  return {{"final_add_offer_msg", payload(OwnHobby{name, "en"})},
          {"source_hobby_name", name},
          {"detected_language", "en"},
          {"hobby_validation_result", std::move(verdict)}};
}

// The cases share one seeded database and run in the listed order, so a row written by one is
// still there for the next. A new case must keep the later check_sql counts at 1.
TEST(AddHobbyPg, ActsOnEachVerdict) {
  ZV_TEST_DATABASE_OR_SKIP_WITH(db, pg_test::DatabaseOptions{.seed = true});
  repo_test::PgFixture f(db);
  AddHobbyTask task(f.pool);
  // Makes 'Soccer' an English name of football with a usage count of 3. The conflict case proposes
  // that name for chess, and the final check reads 3 again: a count of 4 would show that a refused
  // name was still counted.
  db.exec(fmt::format("INSERT INTO hobby_translation VALUES ('{}', 'en', 'Soccer', 3)", kFootball));
  struct Case {
    const char* name;
    std::string proposed;
    Json verdict;
    std::optional<std::string> response;  // none: the run fails
    std::string detail;                   // the failure text, or the hobby_result written
    std::string check_sql;                // a scalar that must read "1"
  };
  // In "bare name" the verdict is the JSON string "ValidNew" instead of an object, and it is
  // reported like an absent key. The duplicate cases split by what the tables know: 'Paddle' names
  // no hobby and is rejected, 'Chess' is counted on its existing row, 'Chess game' gets a new row
  // under kChess.
  const std::vector<Case> cases = {
      {"valid new", "Padel", R"({"ValidNew": {"confidence": 0.9}})"_json, "New valid hobby: 'Padel'", "new",
       "SELECT 1"},
      {"invalid", "Sleeping", R"({"Invalid": {"reason": "not a hobby", "confidence": 0.7}})"_json, "not a hobby",
       "invalid", "SELECT count(*) FROM moderation_failed_offers WHERE reason = 'not a hobby'"},
      {"error", "Padel", R"({"Error": {"message": "model timed out"}})"_json, std::nullopt,
       R"(TaskExecutionFailed("Hobby validation error: model timed out"))", "SELECT 1"},
      {"bare name", "Padel", "ValidNew", std::nullopt, R"(ContextError("Missing hobby_validation_result"))", "SELECT 1"},
      {"duplicate of nothing", "Padel", R"({"Duplicate": {"duplicate_name": "Paddle", "confidence": 1}})"_json,
       "Duplicate of: Paddle", "", "SELECT count(*) FROM moderation_failed_offers WHERE reason = 'Duplicate of: Paddle'"},
      {"duplicate already named", "Chess", R"({"Duplicate": {"duplicate_name": "Chess", "confidence": 1}})"_json,
       fmt::format("Duplicate detected: 'Chess' -> {}", kChess), "duplicate",
       "SELECT usage_count FROM hobby_translation WHERE name = 'Chess' AND language_code = 'en'"},
      {"duplicate new name", "Chess game", R"({"Duplicate": {"duplicate_name": "Chess", "confidence": 1}})"_json,
       fmt::format("Duplicate detected: 'Chess game' -> {}", kChess), "duplicate",
       fmt::format("SELECT usage_count FROM hobby_translation WHERE name = 'Chess game' AND hobby_id = '{}'", kChess)},
      {"name of another hobby", "Soccer", R"({"Duplicate": {"duplicate_name": "Chess", "confidence": 1}})"_json,
       fmt::format("HOBBY_NAME_MAPPING_CONFLICT name=Soccer language_code=en intended_hobby_id={} existing_hobby_id={}",
                   kChess, kFootball),
       "", "SELECT count(*) FROM moderation_failed_offers WHERE reason LIKE 'HOBBY_NAME_MAPPING_CONFLICT%'"},
  };
  for (const auto& c : cases) {
    auto run = run_task(f, task, verdict_context(c.verdict, c.proposed));
    if (c.response) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a successful result.
      ASSERT_TRUE(run.result) << c.name << ": " << run.result.error().debug();
      EXPECT_EQ(run.result->response, *c.response) << c.name;
      // An absent hobby_result reads as "", which is what the unmatched duplicate and the name
      // conflict expect: they end the flow without writing a result.
      EXPECT_EQ(run.context->get<std::string>("hobby_result").value_or(""), c.detail) << c.name;
      // The flow must end exactly when no usable hobby came out: "invalid" and "" end it, "new"
      // and "duplicate" let it go on.
      const bool rejected = run.result->next_action == NextAction::End;
      EXPECT_EQ(rejected, c.detail != "new" && c.detail != "duplicate") << c.name;
    } else {
      ASSERT_FALSE(run.result) << c.name;
      EXPECT_EQ(run.result.error().debug(), c.detail) << c.name;
    }
    // Cases with no row to look for use "SELECT 1", which passes trivially, so this line needs no
    // branch.
    EXPECT_EQ(db.scalar(c.check_sql), "1") << c.name;
  }
  EXPECT_EQ(db.scalar("SELECT usage_count FROM hobby_translation WHERE name = 'Soccer'"), "3");
}

TEST(PrepareHobbyPg, ResolvesExistingHobbiesAndCollectsSimilarNames) {
  ZV_TEST_DATABASE_OR_SKIP_WITH(db, pg_test::DatabaseOptions{.seed = true});
  repo_test::PgFixture f(db);
  PrepareHobbyTask task(f.pool);
  // A payload that carries a HobbyId needs no validation: the task copies the id to hobby_id and
  // reports it as resolved.
  auto existing = run_task(f, task, {{"final_add_offer_msg", payload(HobbyId{kChess})}, {"detected_language", "en"}});
  ASSERT_TRUE(existing.result);
  EXPECT_EQ(existing.result->response, "Hobby already resolved");
  EXPECT_EQ(existing.context->get<std::string>("hobby_id"), kChess);

  // The payload says "uk" while detected_language says "en". The check on source_hobby_language
  // below shows that the user's own language is the one kept, and the similar names found are
  // still the English ones.
  auto similar = run_task(f, task, {{"final_add_offer_msg", payload(OwnHobby{"Chess club", "uk"})}, {"detected_language", "en"}});
  ASSERT_TRUE(similar.result) << similar.result.error().debug();
  EXPECT_EQ(similar.result->response, "Prepared hobby validation for 'Chess club'");
  EXPECT_EQ(similar.context->get_json("similar_hobby_names"), Json::array({"Chess"}));
  EXPECT_EQ(similar.context->get<std::string>("source_hobby_language"), "uk");
  // Preparation only gathers material; a hobby_result at this point would mean that a verdict was
  // given before validation.
  EXPECT_FALSE(similar.context->get_json("hobby_result"));

  // The key is present but its object is empty, and the error is the same as for a missing key.
  auto missing = run_task(f, task, {{"final_add_offer_msg", Json::object()}, {"detected_language", "en"}});
  ASSERT_FALSE(missing.result);
  EXPECT_EQ(missing.result.error().debug(), R"(ContextError("Missing final_add_offer_msg"))");
}

TEST(InsertHobbyPg, SkipsAResolvedHobbyAndKeepsANameTakenElsewhere) {
  ZV_TEST_DATABASE_OR_SKIP_WITH(db, pg_test::DatabaseOptions{.seed = true});
  repo_test::PgFixture f(db);
  InsertHobbyTask task(f.pool);
  // Read before the run and compared afterwards, so the test does not depend on how many hobbies
  // the seed has.
  const auto hobbies = db.scalar("SELECT count(*) FROM hobby");
  auto skipped = run_task(f, task, {{"hobby_id", kChess}});
  ASSERT_TRUE(skipped.result);
  EXPECT_EQ(skipped.result->response, "Hobby already resolved; skipping insert");
  EXPECT_EQ(skipped.context->get<bool>("do_hobby_translation"), false);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM hobby"), hobbies);

  // 'Chess' already names a hobby in English. The task still creates a hobby row, but attaches no
  // translation to it: one row in hobby, none in hobby_translation, and the flag asks for
  // translation later.
  auto taken = run_task(f, task, {{"source_hobby_name", "Chess"}, {"source_hobby_language", "en"}});
  ASSERT_TRUE(taken.result);
  const auto id = *taken.context->get<std::string>("hobby_id");
  EXPECT_EQ(taken.result->response, fmt::format("Created new hobby 'Chess' with id {}", id));
  EXPECT_EQ(taken.context->get<bool>("do_hobby_translation"), true);
  EXPECT_EQ(db.scalar(fmt::format("SELECT count(*) FROM hobby WHERE id = '{}'", id)), "1");
  EXPECT_EQ(db.scalar(fmt::format("SELECT count(*) FROM hobby_translation WHERE hobby_id = '{}'", id)), "0");

  auto missing = run_task(f, task, {{"source_hobby_name", "Padel"}});
  ASSERT_FALSE(missing.result);
  EXPECT_EQ(missing.result.error().debug(), R"(ContextError("Missing source_hobby_language"))");
}

// Writes in a transaction, then waits longer than the graph allows.
class StuckWriter final : public task_graph::Task {
 public:
  explicit StuckWriter(db::PoolPtr pool) : pool_(std::move(pool)) {}
  std::string id() const override { return "stuck"; }
  // Failures on the way to the timer come back as errors with their own text, so the test cannot
  // mistake a failed insert for the expected timeout.
  TaskRun run(FlowContextPtr) const override {
    auto connection = co_await get_db_connection(pool_);
    if (!connection) co_return std::unexpected(connection.error());
    auto tx = co_await begin_transaction(*connection);
    if (!tx) co_return std::unexpected(tx.error());
    const std::vector<db::Param> params{db::Param("zz")};
    auto inserted = co_await tx->execute("INSERT INTO country (code) VALUES ($1)", params);
    if (!inserted) co_return std::unexpected(task_error("insert", inserted.error()));
    // The graph's limit strikes while the coroutine is suspended here, after the insert and before
    // the commit. On unwinding, locals go in reverse order, so the transaction is destroyed while
    // its connection still exists.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    auto committed = co_await commit_transaction(*tx);
    if (!committed) co_return std::unexpected(committed.error());
    co_return TaskResult::end_with("written");
  }

 private:
  db::PoolPtr pool_;
};

TEST(TaskTimeLimitPg, ATaskCutOffAtTheLimitLeavesNoRowAndThePoolServesOn) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  // A pool of one connection makes a leak visible: if the cut-off task kept it, the next borrower
  // would get none.
  repo_test::PgFixture f(db, 1);
  auto graph = std::make_shared<task_graph::Graph>("g", std::chrono::milliseconds(200));
  graph->add_task(std::make_shared<StuckWriter>(f.pool));
  auto store = std::make_shared<task_graph::InMemorySessionStore>();
  task_graph::Runner runner(graph, store);
  // The lambda captures by reference and its coroutine uses the lambda object after suspending, so
  // it has to be a named variable that lives until f.run returns.
  auto step = [&]() -> boost::asio::awaitable<std::string> {
    task_graph::Session session{"s", "default", "stuck", std::nullopt, std::make_shared<FlowContext>()};
    co_await store->save(std::move(session));
    auto r = co_await runner.step("s");
    co_return r ? std::string("no timeout") : r.error().debug();
  };
  EXPECT_EQ(f.run(step()), R"(TaskTimeout("Task 'stuck' exceeded its time limit of 200 ms"))");
  // Zero rows alone would not prove a rollback, since uncommitted rows are invisible to other
  // connections; the query on pg_stat_activity below closes that gap.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM country WHERE code = 'zz'"), "0");
  // The one connection of the pool was given back (or replaced) and takes the next borrower.
  auto again = [&]() -> boost::asio::awaitable<bool> {
    auto conn = co_await f.pool->get();
    if (!conn) co_return false;
    auto ok = co_await conn->ping();
    co_return ok.has_value();
  };
  EXPECT_TRUE(f.run(again()));
  // Rolled back, not left open on the connection.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state LIKE "
                      "'idle in transaction%'"),
            "0");
}

// Needs no database, only an io_context to drive the coroutine. Both runs share one context: the
// first fails for want of a name, and adding that single key makes the second succeed.
TEST(MarkHobbyValid, StoresAValidVerdictOrMissesTheName) {
  boost::asio::io_context io;
  MarkHobbyValidTask task;
  auto context = std::make_shared<FlowContext>();
  auto missing = pg_test::block_on(io, run_on(task, context));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().debug(), R"(ContextError("Missing source_hobby_name"))");
  context->set_json("source_hobby_name", "Padel");
  auto marked = pg_test::block_on(io, run_on(task, context));
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->response, "Marked hobby 'Padel' as valid");
  EXPECT_EQ(context->get_json("hobby_validation_result"), Json::parse(R"({"ValidNew": {"confidence": 1.0}})"));
}

}  // namespace
}  // namespace zv::pipeline
