/*
 * Tests the query layer against a real PostgreSQL server: how statements are sent and cached, how
 * values are encoded and rows decoded, and how transactions and savepoints end. A BoundQuery joins
 * a client, SQL text and parameters, and one(), opt(), all() or iter() runs it; connections,
 * transactions and savepoints can all serve as that client. Most tests use a pool of one
 * connection, so that anything a statement, stream or transaction leaves behind meets the next
 * statement. Final counts are read through the test database object after the pool's coroutine has
 * ended, and so show what was really committed.
 */
#include "src/db/pool.hpp"
#include "src/db/query.hpp"
#include "src/queries/queries.hpp"
#include "tests/support/pg_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zv::db {
namespace {

namespace asio = boost::asio;
using queries::TextRow;

// No TLS, and the pool's own default for how soon a returned connection is checked again.
PoolPtr make_pool(asio::io_context& io, const pg_test::TestDatabase& db, std::size_t max_size = 4) {
  return Pool::create(io.get_executor(), postgres_config(db.config()), std::nullopt, max_size);
}

// Braced lists cannot appear inside a co_await expression with g++ 12: bind here.
BoundQuery<TextRow> text_query(QueryClient& c, std::string_view sql) { return BoundQuery<TextRow>(c, sql, {}); }
// Binds p as $1. Callers may pass a temporary string, as it lives until the whole co_await
// expression has finished.
BoundQuery<TextRow> text_query(QueryClient& c, std::string_view sql, std::string_view p) {
  return BoundQuery<TextRow>(c, sql, {p});
}

// Every value of a stream; an error item fails the test.
asio::awaitable<std::vector<std::string>> drain(TypedRowStream<TextRow>& stream) {
  // The stream is taken by reference and must outlive this coroutine. An empty item means the end,
  // while an item holding an error is reported and reading goes on.
  std::vector<std::string> seen;
  for (;;) {
    auto item = co_await stream.next();
    if (!item) break;
    EXPECT_TRUE(item->has_value());
    if (*item) seen.push_back((*item)->value);
  }
  co_return seen;
}

struct TextPairRow {
  std::string a;
  std::optional<std::string> b;
  static TextPairRow read(RowReader& r) { return {r.text(0), r.opt_text(1)}; }
};

// Shows how the ways of running a query treat row counts: one() wants exactly one row, opt()
// accepts none or one, all() takes whatever comes and iter() hands rows out singly. The table
// holds three codes, so "<> 'de'" matches two.
TEST(QueryLayer, TerminalsAndRowCount) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  db.exec("INSERT INTO country (code) VALUES ('de'), ('fr'), ('it')");
  asio::io_context io;
  auto pool = make_pool(io, db);
  const std::vector<std::string> expected_codes = {"de", "fr", "it"};
  pg_test::block_on(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await pool->get();
    EXPECT_TRUE(conn.has_value());
    auto one = co_await text_query(*conn, "SELECT code FROM country WHERE code = $1", "de").one();
    EXPECT_TRUE(one.has_value());
    EXPECT_EQ(one->value, std::string_view("de"));

    // No row is an error for one(), with the same message that opt() gives for two rows.
    auto none = co_await text_query(*conn, "SELECT code FROM country WHERE code = $1", "xx").one();
    EXPECT_FALSE(none.has_value());
    EXPECT_EQ(none.error().display(), std::string_view("query returned an unexpected number of rows"));

    // Two layers: the outer value says the query succeeded, the empty inner one that no row
    // matched.
    auto opt_none = co_await queries::get_country_by_code(*conn, "xx").opt();
    EXPECT_TRUE(opt_none.has_value() && !opt_none->has_value());
    auto opt_two = co_await text_query(*conn, "SELECT code FROM country WHERE code <> $1", "de").opt();
    EXPECT_FALSE(opt_two.has_value());
    EXPECT_EQ(opt_two.error().display(), std::string_view("query returned an unexpected number of rows"));

    auto all = co_await text_query(*conn, "SELECT code FROM country WHERE code <> $1 ORDER BY code", "de").all();
    EXPECT_TRUE(all.has_value());
    EXPECT_EQ(all->size(), 2u);
    auto empty = co_await text_query(*conn, "SELECT code FROM country WHERE code = $1", "zz").all();
    EXPECT_TRUE(empty.has_value() && empty->empty());

    auto stream = co_await text_query(*conn, "SELECT code FROM country ORDER BY code").iter();
    const auto seen = co_await drain(stream);
    EXPECT_EQ(seen, expected_codes);
    // Statements are cached by their text. Five different texts ran so far: "= $1" (three times,
    // with de, xx and zz), the lookup by code, "<> $1", "<> $1 ORDER BY code" and the stream.
    // Repeating the lookup below must leave the count at 5.
    EXPECT_EQ(conn->named_prepares(), 5u);
    auto again = co_await queries::get_country_by_code(*conn, "fr").opt();
    EXPECT_TRUE(again.has_value() && again->has_value());
    EXPECT_EQ(conn->named_prepares(), 5u);
  }());
}

// Planned per call, a statement goes as the unnamed statement with its values every time (its
// parameter types learnt once): alone, as a transaction's first statement (sent with the begin)
// and as a stream, and nothing is prepared under a name.
TEST(QueryLayer, PlannedPerCallRunsAsTheUnnamedStatement) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  db.exec("INSERT INTO country (code) VALUES ('de'), ('fr'), ('it')");
  asio::io_context io;
  auto pool = make_pool(io, db, 1);
  const std::vector<std::string> all_codes = {"de", "fr", "it"};
  // Static storage lets the lambda below use the text without capturing it, and gives the final
  // check the very same text to search for.
  static constexpr std::string_view kSql = "SELECT code FROM country WHERE code >= $1 ORDER BY code LIMIT $2";
  auto per_call = [](QueryClient& c, std::string_view from, std::int64_t limit) {
    return BoundQuery<TextRow>(c, kSql, {from, limit}, Planning::per_call);
  };
  auto codes = [](const std::vector<TextRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.value);
    return out;
  };
  pg_test::block_on(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await pool->get();
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    // From "e" with limit 5 leaves fr and it; from "a" with limit 1 leaves de. Different values
    // and limits on the same text show that each call sends its own parameters.
    auto first = co_await per_call(*conn, "e", 5).all();
    EXPECT_TRUE(first && codes(*first) == std::vector<std::string>({"fr", "it"}));
    auto again = co_await per_call(*conn, "a", 1).all();
    EXPECT_TRUE(again && codes(*again) == std::vector<std::string>({"de"}));

    auto tx = co_await conn->begin();
    EXPECT_TRUE(tx.has_value());
    if (!tx) co_return;
    // The first statement of the transaction, so it travels together with the begin.
    auto in_tx = co_await per_call(*tx, "f", 1).one();
    EXPECT_TRUE(in_tx && in_tx->value == "fr");
    auto stream = co_await per_call(*tx, "a", 5).iter();
    const auto streamed = co_await drain(stream);
    EXPECT_EQ(streamed, all_codes);
    auto committed = co_await tx->commit();
    EXPECT_TRUE(committed.has_value());

    // Has to come before the next query, which is itself an ordinary statement and gets prepared
    // under a name.
    EXPECT_EQ(conn->named_prepares(), 0u);
    // pg_prepared_statements lists the statements of the current session, so the question must go
    // to the same connection. Filtering on kSql keeps this query's own entry out of the count.
    auto named = co_await text_query(*conn, "SELECT count(*)::text FROM pg_prepared_statements WHERE statement = $1",
                                     kSql)
                     .one();
    EXPECT_TRUE(named && named->value == "0");
  }());
}

constexpr std::string_view kHobby = "5b0c2a4e-8f0d-4c3a-9d2e-1a2b3c4d5e6f";
constexpr std::string_view kUser = "7e1d3b5f-9a0c-4e2d-8b1f-2c3d4e5f6a7b";

// Adds the hobby, country, post type and user that sample_listing refers to, so call it before
// inserting a listing.
void insert_owners(const pg_test::TestDatabase& db) {
  db.exec(fmt::format(
      "INSERT INTO hobby (id) VALUES ('{0}');"
      "INSERT INTO country (code) VALUES ('de');"
      "INSERT INTO post_type (code) VALUES ('offer');"
      "INSERT INTO \"user\" (id, provider_user_id, last_log_in, display_name, notify_by_email) "
      "VALUES ('{1}', 'prov-1', now(), 'Ann', true);",
      kHobby, kUser));
}

// A listing with values that a codec could get wrong: a negative longitude, large, negative and
// zero array elements, and a missing region. Each call makes a new id, so two samples can stand in
// the table together.
queries::NewListing sample_listing() {
  queries::NewListing l;
  l.id = Uuid::new_v4();
  l.hobby_id = *Uuid::parse(kHobby);
  l.user_id = *Uuid::parse(kUser);
  l.country_code = "de";
  l.title = "Chess evenings";
  l.offer_text = "Weekly games, all levels";
  l.offer_image = "img/1.webp";
  l.language_code = "en";
  l.latitude = 52.52;
  l.longitude = -13.405;
  l.h3_indexes = {617700169958293503, -1, 0};
  l.region = std::nullopt;
  l.city = "Berlin";
  l.post_type_code = "offer";
  return l;
}

// The listing shape with its last column replaced by NULL.
BoundQuery<queries::ListingRow> listing_with_null_user(QueryClient& c, const Uuid& id) {
  // The cast gives the NULL the uuid type, so decoding trips over the missing value and not over a
  // wrong column type. It is the sixteenth column, hence "column 15" in the expected message.
  return {c,
          "SELECT id, hobby_id, country_code, title, offer_text, offer_image, language_code, latitude, longitude, "
          "h3_indexes, region, city, added, post_type_code, parent_listing_id, NULL::uuid FROM noncommercial_listing "
          "WHERE id = $1",
          {id}};
}

TEST(QueryLayer, ValuesRoundTripThroughEveryCodec) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  insert_owners(db);
  asio::io_context io;
  auto pool = make_pool(io, db);
  const auto listing = sample_listing();
  pg_test::block_on(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await pool->get();
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    auto inserted = co_await queries::insert_listing(*conn, listing);
    EXPECT_TRUE(inserted.has_value() && *inserted == 1u) << (inserted ? "" : inserted.error().display());
    auto row = co_await queries::get_listing_by_id(*conn, listing.id).opt();
    EXPECT_TRUE(row.has_value() && row->has_value()) << (row ? "" : row.error().display());
    if (!row || !*row) co_return;
    const auto& r = **row;
    EXPECT_EQ(r.id, listing.id);
    EXPECT_EQ(r.user_id, listing.user_id);
    EXPECT_EQ(r.title, listing.title);
    EXPECT_EQ(r.offer_image, std::optional<std::string>(listing.offer_image));
    // Compared for exact equality: the doubles must come back bit for bit, with no rounding
    // through a shortened decimal text.
    EXPECT_EQ(r.latitude, listing.latitude);
    EXPECT_EQ(r.longitude, listing.longitude);
    EXPECT_EQ(r.h3_indexes, listing.h3_indexes);
    EXPECT_EQ(r.region, std::nullopt);
    EXPECT_EQ(r.city, listing.city);
    EXPECT_EQ(r.parent_listing_id, std::nullopt);
    // The sample sets no time for this column, so the test can merely ask for a value close to
    // now.
    EXPECT_LE(std::chrono::abs(r.added - now_timestamp()), std::chrono::minutes(5));

    auto null_user = co_await listing_with_null_user(*conn, listing.id).opt();
    EXPECT_FALSE(null_user.has_value());
    if (!null_user) {
      EXPECT_EQ(null_user.error().display(), std::string_view("error deserializing column 15: unexpected NULL"));
    }

    // JSON both ways, timestamps to the microsecond, and a child with a parent.
    const Json doc = Json::parse(R"({"hobby":{"HobbyId":"x"},"n":[1,2.5,null],"s":"ü\"\\"})");
    // The last six digits, 123456, are the fraction of a second; a codec working in milliseconds
    // would bring back 123000 and fail the comparison.
    const Timestamp at = Timestamp(std::chrono::microseconds(1734300000123456));
    auto up = co_await queries::upsert_add_offer_session(*conn, "sess-1", doc, at);
    EXPECT_TRUE(up.has_value() && *up == 1u);
    auto session = co_await queries::read_add_offer_session(*conn, "sess-1").opt();
    EXPECT_TRUE(session.has_value() && session->has_value());
    if (session && *session) {
      EXPECT_EQ((*session)->data, doc);
      EXPECT_EQ((*session)->updated_at, at);
    }
    // A second sample with its own id. Its parent was inserted above, so the reference points to
    // an existing row.
    auto child = sample_listing();
    child.parent_listing_id = listing.id;
    auto child_insert = co_await queries::insert_listing(*conn, child);
    EXPECT_TRUE(child_insert.has_value());
    auto child_row = co_await queries::get_listing_by_id(*conn, child.id).opt();
    EXPECT_TRUE(child_row && *child_row && (*child_row)->parent_listing_id == listing.id);
  }());
}

struct ArrayRow {
  std::vector<std::int64_t> cells;
  static ArrayRow read(RowReader& r) { return {r.int8_array(0)}; }
};
// The parameter travels as text and the server turns it into an array. The decoder therefore meets
// arrays built by PostgreSQL itself, including shapes that the project's own encoder has no way to
// express from a flat vector.
BoundQuery<ArrayRow> array_literal(QueryClient& c, std::string_view literal) {
  return {c, "SELECT $1::text::int8[]", {literal}};
}

TEST(QueryLayer, ServerArraysAndTypeMismatches) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  asio::io_context io;
  auto pool = make_pool(io, db);
  const std::vector<std::int64_t> three_minus_four = {3, -4};
  pg_test::block_on(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await pool->get();
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    // PostgreSQL describes an empty array as having zero dimensions, not one dimension of length
    // 0, so the decoder needs to accept that form.
    auto empty = co_await array_literal(*conn, "{}").one();
    EXPECT_TRUE(empty.has_value() && empty->cells.empty());
    auto flat = co_await array_literal(*conn, "{3,-4}").one();
    EXPECT_TRUE(flat.has_value() && flat->cells == three_minus_four);
    // Two dimensions are refused; flattening them to 1, 2, 3, 4 would lose the shape without a
    // word.
    auto square = co_await array_literal(*conn, "{{1,2},{3,4}}").one();
    EXPECT_FALSE(square.has_value());
    if (!square) {
      EXPECT_EQ(square.error().display(), std::string_view("error deserializing column 0: array contains too many dimensions"));
    }
    // An element of a plain int64 vector cannot be NULL, so the whole row fails instead of the
    // element turning into some number.
    auto with_null = co_await array_literal(*conn, "{1,NULL}").one();
    EXPECT_FALSE(with_null.has_value());

    // A parameter of the wrong kind never reaches the server, and the connection stays usable.
    auto wrong = co_await text_query(*conn, queries::kGetListingById, "1").opt();
    EXPECT_FALSE(wrong.has_value());
    if (!wrong) {
      EXPECT_EQ(wrong.error().kind(), DbError::Kind::Parameter);
    }
    auto still = co_await array_literal(*conn, "{5}").one();
    EXPECT_TRUE(still.has_value());
  }());
}

// Runs the coroutine `body(conn)` on the one connection of a fresh pool.
template <typename Body>
void with_connection(const pg_test::TestDatabase& db, Body body) {
  // The body gets a reference to a connection owned by the enclosing coroutine, which waits for it
  // to end; the connection goes back to the pool after that.
  asio::io_context io;
  auto pool = make_pool(io, db, 1);
  pg_test::block_on(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await pool->get();
    EXPECT_TRUE(conn.has_value());
    if (conn) co_await body(*conn);
  }());
}

// An answer that takes many reads: the first wait after the request differs from the rest.
TEST(QueryLayer, LargeAnswersArriveWhole) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  with_connection(db, [](PooledConnection& conn) -> asio::awaitable<void> {
    // The short answer after the five-million-byte one shows that no part of the long answer is
    // left in the connection's buffers. The sizes are strings because the parameter is bound as
    // text and cast on the server.
    const std::vector<std::string> sizes = {"10", "5000000", "10"};
    for (const auto& size : sizes) {
      auto one = co_await text_query(conn, "SELECT repeat('x', $1::text::int)", size).one();
      EXPECT_TRUE(one.has_value() && one->value.size() == std::stoul(size)) << size;
    }
    // 20000 rows of 100 characters come to about 2 MB, so the row list too is put together from
    // many reads.
    auto all = co_await text_query(conn, "SELECT repeat('y', 100) FROM generate_series(1, 20000)").all();
    EXPECT_TRUE(all.has_value() && all->size() == 20000u);
    auto stream = co_await text_query(conn, "SELECT g::text FROM generate_series(1, 20000) g").iter();
    // An error item adds 0, so the count reaches 20000 only if each row arrived as a value.
    int rows = 0;
    while (auto item = co_await stream.next()) rows += item->has_value() ? 1 : 0;
    EXPECT_EQ(rows, 20000);
  });
}

// A request larger than the socket's send buffer waits for writing, after which the connection
// is watched for reads alone again: the answers to it and to the small ones after it come whole.
TEST(QueryLayer, LargeRequestsAndTheSmallOnesAfterThemAreAnswered) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  with_connection(db, [](PooledConnection& conn) -> asio::awaitable<void> {
    // Large and small requests take turns, so both changes are covered: into waiting for writes
    // and back to waiting for reads. The answer is just the length, which keeps the bulk in the
    // sending direction.
    const std::vector<std::size_t> sizes = {10, 20'000'000, 10, 20'000'000, 10};
    for (const auto size : sizes) {
      auto one = co_await text_query(conn, "SELECT length($1::text)::text", std::string(size, 'x')).one();
      EXPECT_TRUE(one.has_value() && one->value == std::to_string(size)) << size;
    }
  });
}

// With one connection in the pool, the statement after a half-read stream has to run where the
// unread rows were.
TEST(QueryLayer, ADroppedStreamLeavesTheConnectionUsable) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  db.exec("INSERT INTO country (code) SELECT 'c' || g FROM generate_series(1, 500) g");
  asio::io_context io;
  auto pool = make_pool(io, db, 1);
  pg_test::block_on(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await pool->get();
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    {
      // The stream goes out of scope after one of 500 rows. "c1" comes first because it is a
      // prefix of c10, c100 and so on in text order.
      auto stream = co_await text_query(*conn, "SELECT code FROM country ORDER BY code").iter();
      auto first = co_await stream.next();
      EXPECT_TRUE(first && *first && (*first)->value == "c1");
    }
    // Must get its own answer and not one of the 499 rows that were left unread.
    auto next = co_await queries::get_country_by_code(*conn, "c42").opt();
    EXPECT_TRUE(next.has_value() && next->has_value());
    // A statement failing mid-stream ends the stream with an error item.
    auto failing = co_await text_query(*conn, "SELECT (1 / (500 - g))::text FROM generate_series(1, 600) g").iter();
    int rows = 0;
    bool failed = false;
    // The loop does not stop at the error item: the stream has to end by itself on the following
    // next().
    for (;;) {
      auto item = co_await failing.next();
      if (!item) break;
      if (*item) {
        ++rows;
      } else {
        failed = true;
        EXPECT_EQ(item->error().sqlstate(), "22012");
      }
    }
    EXPECT_TRUE(failed);
    EXPECT_LT(rows, 600);
  }());
}

// Ending a transaction is tied to scope: without a commit its destruction rolls back. The first
// block checks that on the same connection, the second half checks that a committed row survives.
TEST(Transactions, DroppedRollsBackCommittedStays) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  asio::io_context io;
  auto pool = make_pool(io, db, 1);
  pg_test::block_on(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await pool->get();
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    {
      auto tx = co_await conn->begin();
      EXPECT_TRUE(tx.has_value());
      if (!tx) co_return;
      auto n = co_await queries::insert_country(*tx, "dropped");
      EXPECT_TRUE(n.has_value());
      auto seen = co_await queries::get_country_by_code(*tx, "dropped").opt();
      EXPECT_TRUE(seen && seen->has_value());  // the transaction sees its own write
    }
    auto gone = co_await queries::get_country_by_code(*conn, "dropped").opt();
    EXPECT_TRUE(gone.has_value() && !gone->has_value());
    // Both statements were prepared inside the dropped transaction. Rolling back does not remove
    // prepared statements in PostgreSQL, so the cache stays right and the count must not grow.
    const auto cached = conn->named_prepares();
    auto tx = co_await conn->begin();
    EXPECT_TRUE(tx.has_value());
    if (!tx) co_return;
    auto n = co_await queries::insert_country(*tx, "kept");
    EXPECT_TRUE(n.has_value());
    auto found = co_await queries::get_country_by_code(*tx, "kept").opt();
    EXPECT_TRUE(found && found->has_value());
    EXPECT_EQ(conn->named_prepares(), cached);  // the transaction reuses the connection's statements
    auto c = co_await tx->commit();
    EXPECT_TRUE(c.has_value());
  }());
  // Counts both codes at once: 1 means that "kept" was committed and "dropped" was not.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM country WHERE code IN ('kept', 'dropped')"), "1");
}

TEST(Transactions, ADroppedTransactionReleasesItsLocksWhenTheConnectionReturns) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  db.exec("INSERT INTO jobs (id, payload) VALUES (gen_random_uuid(), '{}')");
  asio::io_context io;
  auto pool = make_pool(io, db, 2);
  pg_test::block_on(io, [&]() -> asio::awaitable<void> {
    {
      // Locals are destroyed in reverse order, so the transaction ends before its connection
      // returns to the pool. The select has locked the job row by then.
      auto conn = co_await pool->get();
      auto tx = co_await conn->begin();
      auto rows = co_await queries::pickup_job_select(*tx, now_timestamp(), 5, 1).all();
      EXPECT_TRUE(rows.has_value() && rows->size() == 1u);
    }  // transaction and connection dropped together
  }());
  // The row lock is gone: another pickup sees the job.
  pg_test::block_on(io, [&]() -> asio::awaitable<void> {
    // Holding this connection forces the next borrow to open another one. On the session that held
    // the lock, the lock would not stand in the way and the test would prove nothing.
    auto a = co_await pool->get();
    auto b = co_await pool->get();  // a second connection, not the one that held the lock
    auto tx = co_await b->begin();
    // Were the first transaction still open on the server, its row lock would keep this session
    // from getting the job.
    auto rows = co_await queries::pickup_job_select(*tx, now_timestamp(), 5, 1).all();
    EXPECT_TRUE(rows.has_value() && rows->size() == 1u);
  }());
}

// After an error PostgreSQL refuses further statements until a rollback. Going back to a savepoint
// clears that state for the outer transaction and undoes just what came after the savepoint.
TEST(Transactions, SavepointLetsTheTransactionGoOnAfterAUniqueViolation) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  db.exec("INSERT INTO country (code) VALUES ('de')");
  asio::io_context io;
  auto pool = make_pool(io, db, 1);
  pg_test::block_on(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await pool->get();
    auto tx = co_await conn->begin();
    EXPECT_TRUE(tx.has_value());
    if (!tx) co_return;
    {
      auto sp = co_await tx->savepoint();
      EXPECT_TRUE(sp.has_value());
      if (!sp) co_return;
      // Goes through the savepoint, not the transaction, so the violation is confined to it.
      auto dup = co_await queries::insert_country(*sp, "de");
      EXPECT_FALSE(dup.has_value());
      if (!dup) {
        EXPECT_TRUE(dup.error().is_unique_violation()) << dup.error().display();
      }
    }  // rolled back to the savepoint
    // Works only because the savepoint object is already destroyed; with the failure still
    // standing, this insert would be refused.
    auto after = co_await queries::insert_country(*tx, "fr");
    EXPECT_TRUE(after.has_value()) << (after ? "" : after.error().display());
    auto c = co_await tx->commit();
    EXPECT_TRUE(c.has_value());
  }());
  // 2 means "de" from the setup and "fr" from the transaction that went on.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM country"), "2");
}

TEST(Transactions, CommitAfterAFailedStatementIsAnError) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  db.exec("INSERT INTO country (code) VALUES ('de')");
  asio::io_context io;
  auto pool = make_pool(io, db, 1);
  pg_test::block_on(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await pool->get();
    auto tx = co_await conn->begin();
    EXPECT_TRUE(tx.has_value());
    if (!tx) co_return;
    auto ok = co_await queries::insert_country(*tx, "fr");
    EXPECT_TRUE(ok.has_value());
    auto dup = co_await queries::insert_country(*tx, "de");
    EXPECT_FALSE(dup.has_value());
    // PostgreSQL answers COMMIT in a failed transaction with the command tag ROLLBACK and no
    // error, so success cannot be read from the absence of an error alone.
    auto c = co_await tx->commit();
    EXPECT_FALSE(c.has_value());  // PostgreSQL rolled it back; reporting success would lose "fr" silently
    // The failed commit has still ended the transaction, so the connection takes ordinary
    // statements again.
    auto usable = co_await queries::get_country_by_code(*conn, "de").opt();
    EXPECT_TRUE(usable && usable->has_value());
  }());
  // "fr" was inserted without an error but went with the rollback, which leaves just "de".
  EXPECT_EQ(db.scalar("SELECT count(*) FROM country"), "1");
}
// The opening statement travels with the first statement: whatever that first statement is
// (a cache miss, a cached one, a stream), it runs inside the transaction.
TEST(Transactions, TheFirstStatementRunsInsideTheTransaction) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  asio::io_context io;
  auto pool = make_pool(io, db, 1);
  pg_test::block_on(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await pool->get();
    // The order of the cases matters. All three use the same SQL text on the one connection: the
    // first round has to prepare it, the second finds it cached, and the third runs it as a
    // stream.
    for (const char* first : {"miss", "cached", "stream"}) {
      SCOPED_TRACE(first);
      auto tx = co_await conn->begin();
      EXPECT_TRUE(tx.has_value());
      if (!tx) co_return;
      std::string seen;
      if (std::string_view(first) == "stream") {
        // txid_current() gives the id of the running transaction. A statement that slipped out
        // before the begin would run in a transaction of its own and show a different id from the
        // one read below.
        auto stream = co_await text_query(*tx, "SELECT txid_current()::text AS code").iter();
        auto item = co_await stream.next();
        EXPECT_TRUE(item && *item);
        if (item && *item) seen = (**item).value;
        // Reading on to the end finishes the stream before the next statement needs the
        // connection.
        auto end = co_await stream.next();
        EXPECT_FALSE(end.has_value());
      } else {
        auto row = co_await text_query(*tx, "SELECT txid_current()::text AS code").one();
        EXPECT_TRUE(row.has_value());
        if (row) seen = row->value;
      }
      auto again = co_await text_query(*tx, "SELECT txid_current()::text AS code").one();
      EXPECT_TRUE(again.has_value());
      if (again) {
        EXPECT_EQ(again->value, seen);  // one transaction id: both ran in the same transaction
      }
      auto c = co_await tx->commit();
      EXPECT_TRUE(c.has_value());
    }
  }());
}

// Since the begin waits for a first statement, a transaction can end before anything of it was
// sent. Committing, rolling back and dropping such a transaction must each forget the waiting
// begin.
TEST(Transactions, ATransactionWithoutStatementsLeavesTheConnectionIdle) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  asio::io_context io;
  auto pool = make_pool(io, db, 1);
  pg_test::block_on(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await pool->get();
    {
      // The committed and rolled-back objects are still alive while the next transactions begin,
      // and are destroyed with them at the end of the block. Their destructors must therefore
      // leave the connection alone once they have ended.
      auto committed = co_await conn->begin();
      EXPECT_TRUE(committed.has_value());
      if (!committed) co_return;
      auto commit = co_await committed->commit();
      EXPECT_TRUE(commit.has_value());
      auto rolled_back = co_await conn->begin();
      EXPECT_TRUE(rolled_back.has_value());
      if (!rolled_back) co_return;
      auto rollback = co_await rolled_back->rollback();
      EXPECT_TRUE(rollback.has_value());
      auto dropped = co_await conn->begin();
      EXPECT_TRUE(dropped.has_value());
      // A savepoint without statements is dropped together with its transaction, the savepoint
      // first as it was declared last.
      auto sp = co_await dropped->savepoint();
      EXPECT_TRUE(sp.has_value());
    }
    // Nothing of those is left over: this statement runs outside any transaction and is kept.
    auto n = co_await queries::insert_country(*conn, "kept");
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().display());
  }());
  EXPECT_EQ(db.scalar("SELECT count(*) FROM country WHERE code = 'kept'"), "1");
}

// A savepoint opened in a failed transaction fails at its first statement, with the sqlstate the
// server gave the SAVEPOINT; the connection stays usable.
TEST(Transactions, ASavepointInAFailedTransactionFailsAtItsFirstStatement) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  db.exec("INSERT INTO country (code) VALUES ('de')");
  asio::io_context io;
  auto pool = make_pool(io, db, 1);
  pg_test::block_on(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await pool->get();
    {
      auto tx = co_await conn->begin();
      EXPECT_TRUE(tx.has_value());
      if (!tx) co_return;
      auto dup = co_await queries::insert_country(*tx, "de");
      EXPECT_FALSE(dup.has_value());
      {
        // Opening succeeds even though the transaction has already failed, because the SAVEPOINT
        // is sent along with the first statement that uses it.
        auto sp = co_await tx->savepoint();
        EXPECT_TRUE(sp.has_value());
        if (!sp) co_return;
        auto inner = co_await queries::insert_country(*sp, "fr");
        EXPECT_FALSE(inner.has_value());
        if (!inner) {
          // 25P02 is PostgreSQL's code for a statement refused inside a failed transaction. It
          // belongs to the SAVEPOINT, and the insert that carried it has to report it.
          EXPECT_EQ(inner.error().sqlstate(), "25P02") << inner.error().display();
        }
      }
      // The savepoint changes nothing about the earlier failure, so the commit reports an error
      // here as well.
      auto c = co_await tx->commit();
      EXPECT_FALSE(c.has_value());
    }
    auto usable = co_await queries::get_country_by_code(*conn, "de").opt();
    EXPECT_TRUE(usable && usable->has_value());
  }());
  // Just the row from the setup: neither the duplicate "de" nor "fr" was stored.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM country"), "1");
}
}  // namespace
}  // namespace zv::db
