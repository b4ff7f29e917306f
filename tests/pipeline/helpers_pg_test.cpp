/*
 * Runs the database helpers of pipeline tasks against a test database and checks both what they
 * store and what they return. A rejection travels from payload, job id and reason to a row in
 * moderation_failed_offers and a result that ends the flow. The caller can leave the transaction
 * to reject_job or open one and hand it to persist_rejection. The last test needs no database,
 * only a pool that cannot connect.
 */
#include "src/pipeline/helpers.hpp"
#include "tests/repositories/pg_fixture.hpp"

#include <gtest/gtest.h>

namespace zv::pipeline {
namespace {

using repo_test::PgFixture;

constexpr const char* kJobId = "0b6b2c4e-2f0e-4a39-9f43-5f0f1f7a7d10";

TEST(RejectJobPg, RecordsEveryRejectionAndEndsTheFlowWithTheReason) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  PgFixture f(db);
  const Json payload{{"job_id", kJobId}, {"user_id", "u"}};
  // The same job is rejected twice on purpose: each call adds its own row, hence the count of 2
  // below.
  for (int i = 0; i < 2; ++i) {
    auto r = f.run(reject_job(f.pool, payload, kJobId, "Content flagged by Lakera"));
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->response, "Content flagged by Lakera");
    EXPECT_EQ(r->next_action, NextAction::End);
    EXPECT_EQ(r->status_message, std::nullopt);
  }
  EXPECT_EQ(db.scalar("SELECT count(*) FROM moderation_failed_offers WHERE reason = 'Content flagged by Lakera' "
                      "AND payload->>'user_id' = 'u' AND job_id = '0b6b2c4e-2f0e-4a39-9f43-5f0f1f7a7d10'"),
            "2");
  // A null payload is stored as JSON null, whose text form is "null", and the rejection still
  // succeeds.
  auto null_payload = f.run(reject_job(f.pool, nullptr, kJobId, "null payload"));
  ASSERT_TRUE(null_payload);
  EXPECT_EQ(db.scalar("SELECT payload::text FROM moderation_failed_offers WHERE reason = 'null payload'"), "null");
}

TEST(RejectJobPg, AJobIdThatIsNotAUuidStoresNothing) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  PgFixture f(db);
  // "job-7" fails UUID parsing, which surfaces as a task error rather than a result that ends the
  // flow.
  auto r = f.run(reject_job(f.pool, Json::object(), "job-7", "reason"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::TaskExecutionFailed);
  EXPECT_TRUE(r.error().message().starts_with("Failed to persist moderation_failed offer: UUID parse error: "))
      << r.error().message();
  EXPECT_EQ(db.scalar("SELECT count(*) FROM moderation_failed_offers"), "0");
}

// A caller's own statements on the transaction are committed with the rejection, and a
// failed insert leaves neither behind.
TEST(RejectJobPg, PersistRejectionCommitsOrRollsBackTheCallersTransaction) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  PgFixture f(db);
  // The strings are taken by value so they live in the coroutine frame across suspensions.
  auto run = [&](std::string job_id, std::string code) -> boost::asio::awaitable<TaskExpected<TaskResult>> {
    auto conn = co_await get_db_connection(f.pool);
    if (!conn) co_return std::unexpected(conn.error());
    auto tx = co_await begin_transaction(*conn);
    if (!tx) co_return std::unexpected(tx.error());
    const std::vector<db::Param> params{db::Param(code)};
    auto n = co_await tx->execute("INSERT INTO country (code) VALUES ($1)", params);
    EXPECT_TRUE(n);
    // Ownership of the transaction moves to persist_rejection, which decides the fate of the
    // country row too.
    co_return co_await persist_rejection(std::move(*tx), Json::object(), std::move(job_id), "H3 index generation failed");
  };
  ASSERT_TRUE(f.run(run(kJobId, "AA")));
  ASSERT_FALSE(f.run(run("not-a-uuid", "BB")));
  // AA was committed with its rejection; BB was rolled back when its job id failed.
  EXPECT_EQ(db.scalar("SELECT string_agg(code, ',') FROM country"), "AA");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM moderation_failed_offers"), "1");
}

TEST(TaskHelpersPg, PoolFailureIsTheConnectionText) {
  // Creating the pool does not report the unreachable server; the error appears when a connection
  // is requested.
  boost::asio::io_context io;
  auto pool = db::Pool::create(io.get_executor(), db::ConnectionSettings{"none", "127.0.0.1", 1, "nobody", {}},
                               std::nullopt, 1);
  auto failure = [](db::PoolPtr pool) -> boost::asio::awaitable<std::string> {
    auto r = co_await get_db_connection(std::move(pool));
    co_return r ? std::string("connected") : r.error().debug();
  };
  auto text = pg_test::block_on(io, failure(pool));
  // Only the prefix is compared, because the rest is the driver's own connection error.
  EXPECT_TRUE(text.starts_with(R"(TaskExecutionFailed("Failed to get DB connection: error creating a database connection: )"))
      << text;
}

}  // namespace
}  // namespace zv::pipeline
