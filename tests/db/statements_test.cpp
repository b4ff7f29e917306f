// Each family of declared statements against a real PostgreSQL with db/schema.sql.
#include "src/db/pool.hpp"
#include "src/queries/queries.hpp"
#include "tests/support/pg_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

namespace zv::queries {
namespace {

namespace asio = boost::asio;
using db::PooledConnection;
using db::Timestamp;
using db::Uuid;

// Runs the query functions against a seeded database and checks affected row counts, returned rows
// and kinds of error. SetUp makes the database and a pool of at most six connections for each
// test. Test bodies borrow through with_conn, which blocks until their coroutine ends, while db()
// is used for setup SQL and for checking what was stored. Results arrive as std::expected and
// mostly pass through value_or_fail. The job queue tests go through pickup, which selects, claims
// and commits in one transaction.
class Statements : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = pg_test::TestDatabase::create(pg_test::DatabaseOptions{.seed = true});
    // A skip in SetUp also keeps the test body from running, so bodies can use db() and pool_
    // without testing them for null.
    if (!db_) GTEST_SKIP() << "ZV_PG_HOST is not set";
    pool_ = db::Pool::create(io_.get_executor(), db::postgres_config(db_->config()), std::nullopt, 6);
  }

  // Runs `body` with a pooled connection.
  template <typename F>
  void with_conn(F body) {
    pg_test::block_on(io_, [&]() -> asio::awaitable<void> {
      auto conn = co_await pool_->get();
      // The ASSERT macros expand to a plain return, which a coroutine may not contain. Coroutine
      // bodies therefore use EXPECT and guard the following step with an if.
      EXPECT_TRUE(conn.has_value());
      if (conn) co_await body(*conn);
    }());
  }

  const pg_test::TestDatabase& db() const { return *db_; }

  // Members are destroyed in reverse order: the fixture lets go of pool_ first, then the database
  // it connects to, and last the io_context it runs on.
  asio::io_context io_;
  std::optional<pg_test::TestDatabase> db_;
  db::PoolPtr pool_;
};

// On an error this records a test failure with the database's message and returns T{}, so the test
// continues with a zero count or an empty optional. That recorded failure matters where 0 or empty
// is the expected answer, since the comparison alone would then pass. T must be default
// constructible.
template <typename T>
T value_or_fail(std::expected<T, db::DbError> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? std::move(*r) : T{};
}

TEST_F(Statements, AddOfferSessionUpsertNeverLetsOlderOverwriteNewer) {
  const Timestamp t0 = db::now_timestamp();
  const Json v1 = Json::parse(R"({"v":1})"), v2 = Json::parse(R"({"v":2})"), v0 = Json::parse(R"({"v":0})");
  with_conn([&](PooledConnection& c) -> asio::awaitable<void> {
    // The count tells what the upsert did: 1 when the row was written, 0 when the given time was
    // not newer than the stored one and the row stayed as it was.
    EXPECT_EQ(value_or_fail(co_await upsert_add_offer_session(c, "s", v1, t0)), 1u);
    EXPECT_EQ(value_or_fail(co_await upsert_add_offer_session(c, "s", v0, t0)), 0u);  // equal time
    EXPECT_EQ(value_or_fail(co_await upsert_add_offer_session(c, "s", v0, t0 - std::chrono::seconds(1))), 0u);
    auto kept = value_or_fail(co_await read_add_offer_session(c, "s").opt());
    // Exact equality works only if the timestamp survives the trip through PostgreSQL, which keeps
    // microseconds.
    EXPECT_TRUE(kept && kept->data == v1 && kept->updated_at == t0);
    // One microsecond is the smallest step a PostgreSQL timestamp can hold, so this is the closest
    // time that still counts as newer.
    EXPECT_EQ(value_or_fail(co_await upsert_add_offer_session(c, "s", v2, t0 + std::chrono::microseconds(1))), 1u);
    auto newer = value_or_fail(co_await read_add_offer_session(c, "s").opt());
    EXPECT_TRUE(newer && newer->data == v2);
    EXPECT_EQ(value_or_fail(co_await delete_add_offer_session(c, "s")), 1u);
    EXPECT_FALSE(value_or_fail(co_await read_add_offer_session(c, "s").opt()));
  });
}

TEST_F(Statements, AdminSessionsUsersCountriesAndLanguages) {
  with_conn([&](PooledConnection& c) -> asio::awaitable<void> {
    EXPECT_EQ(value_or_fail(co_await insert_admin_session(c, "adm")), 1u);
    // A repeated id is not an error here: the insert reports 0 rows and the existing session
    // stays.
    EXPECT_EQ(value_or_fail(co_await insert_admin_session(c, "adm")), 0u);
    EXPECT_TRUE(value_or_fail(co_await admin_session_exists(c, "adm").one()).value);
    EXPECT_FALSE(value_or_fail(co_await admin_session_exists(c, "other").one()).value);

    const Uuid id = Uuid::new_v4();
    UserFields f;
    f.first_name = "Ann";
    f.last_log_in = db::now_timestamp();
    f.display_name = "Ann";
    f.notify_by_email = true;
    f.email = "ann@example.org";
    EXPECT_EQ(value_or_fail(co_await insert_user(c, id, "prov-ann", f)), 1u);
    // The update sets one field that was empty and empties one that was set. The checks below show
    // that nullopt clears the stored email instead of leaving the old address in place.
    f.last_name = "Lee";
    f.email = std::nullopt;
    EXPECT_EQ(value_or_fail(co_await update_user(c, f, id)), 1u);
    auto user = value_or_fail(co_await get_user_by_provider_id(c, "prov-ann").opt());
    EXPECT_TRUE(user.has_value());
    if (user) {
      EXPECT_EQ(user->id, id);
      EXPECT_EQ(user->last_name, std::optional<std::string>("Lee"));
      EXPECT_EQ(user->email, std::nullopt);
      EXPECT_EQ(user->last_log_in, *f.last_log_in);
      EXPECT_TRUE(user->notify_by_email);
    }
    // One row per sign-in identity: a second insert cannot lock the user out.
    auto dup = co_await insert_user(c, Uuid::new_v4(), "prov-ann", f);
    EXPECT_TRUE(!dup && dup.error().is_unique_violation());

    // An absent code gives an empty optional, not an error, so value_or_fail passes and only the
    // optional is tested.
    EXPECT_FALSE(value_or_fail(co_await get_country_by_code(c, "zz").opt()));
    EXPECT_EQ(value_or_fail(co_await insert_country(c, "zz")), 1u);
    auto zz = value_or_fail(co_await get_country_by_code(c, "zz").opt());
    EXPECT_TRUE(zz && zz->value == "zz");
    EXPECT_TRUE(value_or_fail(co_await get_post_type_by_code(c, "offer").opt()));
    auto names = value_or_fail(co_await list_post_type_translations(c, "es").all());
    // The four Spanish names come from the seed data, so adding or removing one there changes this
    // number.
    EXPECT_EQ(names.size(), 4u);
    EXPECT_TRUE(std::all_of(names.begin(), names.end(), [](auto& n) { return n.language_code == "es"; }));

    for (const char* code : {"en", "es", "pt", "ru", "uk"}) {
      auto lang = value_or_fail(co_await get_language_by_code(c, code).opt());
      EXPECT_TRUE(lang && lang->code == code);
      // The provider's name is part of the lookup: "en" is found under this provider, but not
      // under "other" below.
      auto provider = value_or_fail(co_await get_provider_language_code(c, "nlpcloud_nllb200", code).opt());
      EXPECT_TRUE(provider && !provider->value.empty()) << code;
    }
    EXPECT_FALSE(value_or_fail(co_await get_language_by_code(c, "xx").opt()));
    EXPECT_FALSE(value_or_fail(co_await get_provider_language_code(c, "other", "en").opt()));
  });
}

TEST_F(Statements, PatternsMatchLiterally) {
  const Uuid hobby = Uuid::new_v4();
  db().exec(fmt::format("INSERT INTO hobby (id) VALUES ('{}')", hobby.to_string()));
  // Most of the tags form pairs that tell a literal match from a wildcard match. In LIKE, % stands
  // for any run of characters, _ for any single one, and a backslash escapes the next. Without
  // escaping, "0%" would also find "100 Cotton", "e_c" would also find "snakeXcase", and "k\s"
  // would be read as "ks" and find "backslash".
  const std::vector<std::string> tags = {"100% Cotton", "100 Cotton", "snake_case", "snakeXcase", "back\\slash",
                                         "backslash", "LOUD"};
  const struct {
    std::string fragment;
    std::vector<std::string> expected;
  } cases[] = {
      {"0%", {"100% Cotton"}},
      {"e_c", {"snake_case"}},
      {"k\\s", {"back\\slash"}},
      {"loud", {"LOUD"}},
      {"cott", {"100 Cotton", "100% Cotton"}},
  };
  with_conn([&](PooledConnection& c) -> asio::awaitable<void> {
    for (const auto& t : tags) EXPECT_TRUE((co_await insert_user_hobby_tag(c, Uuid::new_v4(), hobby, "en", t)).has_value());
    for (const auto& k : cases) {
      auto rows = value_or_fail(co_await search_user_hobby_tags_by_name(c, hobby, "en", contains_pattern(k.fragment)).all());
      std::vector<std::string> names;
      for (auto& r : rows) names.push_back(r.name);
      // Compares order as well as content: "cott" must list "100 Cotton" before "100% Cotton",
      // although they were inserted the other way round. Letter case does not matter for the
      // match, as "loud" finding "LOUD" shows.
      EXPECT_EQ(names, k.expected) << k.fragment;
    }
    // Quotes and statement separators are data, never SQL.
    const std::string hostile = "x'); DROP TABLE u_hobby_tag; --";
    auto none = value_or_fail(co_await search_user_hobby_tags_by_name(c, hobby, "en", contains_pattern(hostile)).all());
    EXPECT_TRUE(none.empty());
    // Storing the same text and reading it back shows that the table still exists and that the
    // text is kept unchanged.
    EXPECT_EQ(value_or_fail(co_await insert_user_hobby_tag(c, Uuid::new_v4(), hobby, "en", hostile)), 1u);
    auto back = value_or_fail(co_await find_user_hobby_tag(c, hobby, "en", hostile).opt());
    EXPECT_TRUE(back && back->name == hostile);
    // The prefix search escapes the typed text the same way: "C_" is not "C" and one more
    // character, and none of the seeded names begins with it.
    auto prefix = value_or_fail(co_await search_hobby_translations_by_prefix(c, prefix_pattern("C_"), "en", 100).all());
    EXPECT_TRUE(prefix.empty());
    // Gives meaning to the empty answer above: names starting with C do exist, and an unescaped
    // "C_" would have matched "Chess". The check below asks only for four known names, so further
    // seeded ones do no harm.
    auto plain = value_or_fail(co_await search_hobby_translations_by_prefix(c, prefix_pattern("C"), "en", 100).all());
    std::set<std::string> got;
    for (auto& r : plain) got.insert(r.name);
    EXPECT_TRUE(got.count("Chess") && got.count("Cycling") && got.count("Cooking") && got.count("Climbing"));
  });
}

TEST_F(Statements, RootListingSearchIsTheUsersOwnRootsNewestFirst) {
  const Uuid hobby = Uuid::new_v4(), me = Uuid::new_v4(), other = Uuid::new_v4();
  db().exec(fmt::format(
      "INSERT INTO hobby (id) VALUES ('{0}');"
      "INSERT INTO \"user\" (id, provider_user_id, last_log_in, display_name, notify_by_email) VALUES "
      "('{1}', 'p1', now(), 'Me', false), ('{2}', 'p2', now(), 'Other', false);",
      hobby.to_string(), me.to_string(), other.to_string()));
  // Fills the fields these tests do not vary, so that the listings differ only in id, title, owner
  // and parent.
  auto listing = [&](std::string title, const Uuid& user, std::optional<Uuid> parent) {
    NewListing l;
    l.id = Uuid::new_v4();
    l.hobby_id = hobby;
    l.user_id = user;
    l.country_code = "de";
    l.title = std::move(title);
    l.offer_text = "text";
    l.offer_image = "img";
    l.language_code = "en";
    l.h3_indexes = {1};
    l.post_type_code = "offer";
    l.parent_listing_id = parent;
    return l;
  };
  // All four titles contain "chess", so the title filter alone would return every one of them. The
  // child must drop out because it has a parent, and the foreign listing because it has another
  // owner.
  const auto old_root = listing("Chess club", me, std::nullopt);
  const auto new_root = listing("chess nights", me, std::nullopt);
  const auto child = listing("Chess club part 2", me, old_root.id);
  const auto foreign = listing("Chess elsewhere", other, std::nullopt);
  with_conn([&](PooledConnection& c) -> asio::awaitable<void> {
    // The order matters: old_root goes in before child, which names it as its parent.
    for (const auto* l : {&old_root, &new_root, &child, &foreign}) {
      EXPECT_TRUE((co_await insert_listing(c, *l)).has_value());
    }
  });
  // Moves old_root a day back, so that the expected order rests on a clear difference in age and
  // not on how closely the inserts followed each other.
  db().exec(fmt::format("UPDATE noncommercial_listing SET added = now() - interval '1 day' WHERE id = '{}'",
                        old_root.id.to_string()));
  with_conn([&](PooledConnection& c) -> asio::awaitable<void> {
    auto rows = value_or_fail(co_await search_root_listings(c, me, contains_pattern("CHESS")).all());
    EXPECT_EQ(rows.size(), 2u);
    // EXPECT_EQ does not stop the test, so a wrong size must not lead to indexing past the end.
    if (rows.size() == 2) {
      EXPECT_EQ(rows[0].id, new_root.id);
      EXPECT_EQ(rows[1].id, old_root.id);
      EXPECT_EQ(rows[1].name, "Chess club");
    }
    // Inserting a listing a second time is an error, unlike the admin session above, where a
    // repeat only reports 0 rows.
    auto dup = co_await insert_listing(c, old_root);
    EXPECT_TRUE(!dup && dup.error().is_unique_violation());
  });
}

TEST_F(Statements, HobbyTranslations) {
  const Uuid hobby = Uuid::new_v4();
  with_conn([&](PooledConnection& c) -> asio::awaitable<void> {
    // Everything up to the commit goes through tx and so sees its own uncommitted rows. The
    // lookups after the commit use the connection directly.
    auto began = co_await c.begin();
    EXPECT_TRUE(began.has_value());
    if (!began) co_return;
    auto& tx = *began;
    EXPECT_EQ(value_or_fail(co_await insert_hobby_row(tx, hobby)), 1u);
    EXPECT_EQ(value_or_fail(co_await insert_hobby_translation(tx, hobby, "en", "Bouldering", 0)), 1u);
    // The repeat is ignored as a whole, its usage count of 5 included. The stored count stays 0,
    // the increment below makes it 1, and the later check for 1 would see 6 if this insert had
    // overwritten it.
    EXPECT_EQ(value_or_fail(co_await insert_hobby_translation(tx, hobby, "en", "Bouldering", 5)), 0u);
    // The same name is accepted for another language. No other translation uses "xx", which makes
    // the count of random rows below exact.
    EXPECT_EQ(value_or_fail(co_await insert_hobby_translation(tx, hobby, "xx", "Bouldering", 0)), 1u);
    EXPECT_EQ(value_or_fail(co_await increment_hobby_translation_usage(tx, hobby, "en", "Bouldering")), 1u);
    EXPECT_TRUE(value_or_fail(co_await hobby_translation_exists(tx, hobby, "en", "Bouldering").one()).value);
    EXPECT_FALSE(value_or_fail(co_await hobby_translation_exists(tx, hobby, "en", "Other").one()).value);
    auto by_name = value_or_fail(co_await find_hobby_translation_by_name(tx, "Bouldering", "en").opt());
    EXPECT_TRUE(by_name && by_name->hobby_id == hobby);
    auto most = value_or_fail(co_await find_most_used_hobby_translation(tx, "Bouldering", "en").opt());
    EXPECT_TRUE(most && most->usage_count == 1);
    auto in_tx = value_or_fail(co_await get_hobby_translation_in_tx(tx, hobby, "en").opt());
    EXPECT_TRUE(in_tx && in_tx->name == "Bouldering");
    // The name lacks its last letter, so an equality test would find nothing. Other similar names
    // may come back too, hence any_of.
    auto similar = value_or_fail(co_await find_similar_hobby_names(tx, "en", "Boulderin").all());
    EXPECT_TRUE(std::any_of(similar.begin(), similar.end(), [&](auto& r) { return r.id == hobby; }));
    EXPECT_TRUE((co_await tx.commit()).has_value());

    EXPECT_TRUE(value_or_fail(co_await get_hobby_by_id(c, hobby).opt()));
    EXPECT_FALSE(value_or_fail(co_await get_hobby_by_id(c, Uuid::new_v4()).opt()));
    auto with_client = value_or_fail(co_await get_hobby_translation_with_client(c, hobby, "xx").opt());
    EXPECT_TRUE(with_client && with_client->language_code == "xx");
    auto in_en = value_or_fail(co_await list_hobby_translations_in_language(c, "en").all());
    auto not_en = value_or_fail(co_await list_hobby_translations_in_other_languages(c, "en").all());
    EXPECT_EQ(in_en.size(), 31u);  // thirty seeded and one new
    EXPECT_TRUE(std::none_of(not_en.begin(), not_en.end(), [](auto& r) { return r.language_code == "en"; }));
    // Fewer rows than asked: all of them.
    auto random = value_or_fail(co_await random_hobby_translations(c, "xx", 10).all());
    EXPECT_EQ(random.size(), 1u);
    // The seed holds at least three Spanish translations, so here the limit decides the count, not
    // the number of rows.
    auto some = value_or_fail(co_await random_hobby_translations(c, "es", 3).all());
    EXPECT_EQ(some.size(), 3u);
  });
}

TEST_F(Statements, UserHobbyTagsAndListingLinks) {
  const Uuid hobby = Uuid::new_v4(), user = Uuid::new_v4(), tag = Uuid::new_v4(), listing = Uuid::new_v4();
  // The listing comes last because it refers to the hobby and the user. Doubled braces are fmt's
  // escape: the server receives '{}', an empty array, for h3_indexes.
  db().exec(fmt::format(
      "INSERT INTO hobby (id) VALUES ('{0}');"
      "INSERT INTO \"user\" (id, provider_user_id, last_log_in, display_name, notify_by_email) VALUES "
      "('{1}', 'p', now(), 'U', false);"
      "INSERT INTO noncommercial_listing (id, hobby_id, user_id, country_code, title, offer_text, language_code, "
      "latitude, longitude, h3_indexes, post_type_code) VALUES ('{2}', '{0}', '{1}', 'de', 't', 'o', 'en', 0, 0, "
      "'{{}}', 'offer');",
      hobby.to_string(), user.to_string(), listing.to_string()));
  with_conn([&](PooledConnection& c) -> asio::awaitable<void> {
    auto began = co_await c.begin();
    EXPECT_TRUE(began.has_value());
    if (!began) co_return;
    auto& tx = *began;
    // The same lookup runs before and after the insert, so the tag found later is the one this
    // transaction added and has not yet committed.
    EXPECT_FALSE(value_or_fail(co_await find_user_hobby_tag(tx, hobby, "en", "beginners").opt()));
    EXPECT_EQ(value_or_fail(co_await insert_user_hobby_tag(tx, tag, hobby, "en", "beginners")), 1u);
    auto found = value_or_fail(co_await find_user_hobby_tag(tx, hobby, "en", "beginners").opt());
    EXPECT_TRUE(found && found->id == tag);
    auto by_id = value_or_fail(co_await get_user_hobby_tag_by_id(tx, tag).opt());
    EXPECT_TRUE(by_id && by_id->hobby_id == hobby && by_id->language_code == "en");
    EXPECT_EQ(value_or_fail(co_await link_listing_tag(tx, listing, tag)), 1u);
    EXPECT_TRUE((co_await tx.commit()).has_value());
  });
  // Asked after the borrowed connection's work is over, so the link is counted only if the commit
  // made it last.
  EXPECT_EQ(db().scalar("SELECT count(*) FROM noncommercial_listing_u_hobby_tag"), "1");
}

TEST_F(Statements, GraphFlowSessionsAndModerationFailures) {
  const Json ctx1 = Json::parse(R"({"data":{"k":1}})"), ctx2 = Json::parse(R"({"data":{"k":2}})");
  const Uuid job = Uuid::new_v4();
  const Json payload = Json::parse(R"({"job_id":"x"})");
  with_conn([&](PooledConnection& c) -> asio::awaitable<void> {
    EXPECT_EQ(value_or_fail(co_await save_graph_flow_session(c, "g1", "add_offer", "t1", std::nullopt, ctx1)), 1u);
    // Saving under an existing id replaces the row and again reports 1. The read below must
    // therefore show the second task, status and context, with nothing left from the first save.
    EXPECT_EQ(value_or_fail(co_await save_graph_flow_session(c, "g1", "add_offer", "t2", "waiting", ctx2)), 1u);
    auto row = value_or_fail(co_await get_graph_flow_session(c, "g1").opt());
    EXPECT_TRUE(row && row->current_task_id == "t2" && row->status_message == std::optional<std::string>("waiting") &&
                row->context == ctx2);
    EXPECT_EQ(value_or_fail(co_await delete_graph_flow_session(c, "g1")), 1u);
    EXPECT_FALSE(value_or_fail(co_await get_graph_flow_session(c, "g1").opt()));
    EXPECT_EQ(value_or_fail(co_await insert_moderation_failed_offer(c, job, "rejected: spam", payload)), 1u);
  });
  // The payload comes back in PostgreSQL's own jsonb spelling, with a space after the colon,
  // although the source text had none.
  EXPECT_EQ(db().scalar("SELECT reason || ' ' || payload::text FROM moderation_failed_offers"),
            R"(rejected: spam {"job_id": "x"})");
}

// --- job queue ---

struct Claim {
  // Empty in two cases: with an empty error, nothing was claimable; with a filled error, a step
  // failed.
  std::optional<JobRow> job;
  std::string error;
};

// One pickup as the poller runs it: lock the oldest claimable row, claim it, commit.
asio::awaitable<Claim> pickup(db::Pool& pool, std::string worker, std::chrono::seconds lease, std::int64_t max_attempts,
                              std::int64_t batch) {
  // Declared before the transaction, so it is destroyed after it and the connection outlives the
  // transaction on every early return.
  auto conn = co_await pool.get();
  if (!conn) co_return Claim{std::nullopt, conn.error().display()};
  auto tx = co_await conn->begin();
  if (!tx) co_return Claim{std::nullopt, tx.error().display()};
  // The second argument is the cutoff for stale claims. With a lease of 60 seconds, a claim made
  // two minutes ago has lapsed and its job may be taken again, while one made ten seconds ago
  // still holds.
  auto rows = co_await pickup_job_select(*tx, db::now_timestamp() - lease, max_attempts, batch).all();
  if (!rows) co_return Claim{std::nullopt, rows.error().display()};
  // Nothing to claim is a normal outcome: both fields of the result stay empty and no commit is
  // needed.
  if (rows->empty()) co_return Claim{};
  // Only the first row is claimed, however many the batch returned. It was read before the claim,
  // so its attempts and claimed_by show the state before this pickup, and the tests rely on that.
  JobRow job = std::move(rows->front());
  const std::vector<Uuid> ids = {job.id};
  auto claimed = co_await pickup_job_claim(*tx, worker, ids);
  if (!claimed) co_return Claim{std::nullopt, claimed.error().display()};
  // The job is handed out only after the commit succeeded, so a caller never receives one whose
  // claim was not stored.
  auto committed = co_await tx->commit();
  if (!committed) co_return Claim{std::nullopt, committed.error().display()};
  co_return Claim{std::move(job), ""};
}

TEST_F(Statements, JobClaimLeaseAndAttemptRules) {
  const Uuid a = Uuid::new_v4(), b = Uuid::new_v4();
  const Json payload = Json::parse(R"({"job":1})"), carrier = Json::parse(R"({"traceparent":"00-x"})");
  with_conn([&](PooledConnection& c) -> asio::awaitable<void> {
    EXPECT_EQ(value_or_fail(co_await enqueue_job(c, a, payload, carrier)), 1u);
  });
  // Needs no WHERE because a is the only job so far. Ageing it by a minute before b is added makes
  // a clearly the oldest.
  db().exec("UPDATE jobs SET created_at = now() - interval '1 minute'");
  with_conn([&](PooledConnection& c) -> asio::awaitable<void> {
    EXPECT_EQ(value_or_fail(co_await enqueue_job(c, b, payload, carrier)), 1u);
  });
  auto first = pg_test::block_on(io_, pickup(*pool_, "w1", std::chrono::seconds(60), 2, 5));
  ASSERT_TRUE(first.job) << first.error;
  EXPECT_EQ(first.job->id, a);  // oldest first, whatever the batch size
  // The returned row still says 0 because it was read before the claim; the stored row checked
  // below already says 1.
  EXPECT_EQ(first.job->attempts, 0);
  EXPECT_EQ(first.job->trace_context, std::optional<Json>(carrier));
  EXPECT_EQ(db().scalar(fmt::format("SELECT attempts || ' ' || claimed_by FROM jobs WHERE id = '{}'", a.to_string())),
            "1 w1");

  auto second = pg_test::block_on(io_, pickup(*pool_, "w2", std::chrono::seconds(60), 2, 5));
  ASSERT_TRUE(second.job);
  EXPECT_EQ(second.job->id, b);  // a is claimed and its lease is fresh
  // Both jobs are now claimed within the last 60 seconds, so a third worker gets nothing.
  EXPECT_FALSE(pg_test::block_on(io_, pickup(*pool_, "w3", std::chrono::seconds(60), 2, 5)).job);

  // A lapsed lease makes a job claimable again; a heartbeat renews it.
  db().exec(fmt::format("UPDATE jobs SET claimed_at = now() - interval '2 minutes' WHERE id = '{}'", a.to_string()));
  with_conn([&](PooledConnection& c) -> asio::awaitable<void> {
    // The claim had just been set two minutes back, past the lease. The heartbeat makes it fresh,
    // so the next pickup finds nothing; the same ageing without a heartbeat then lets w3 take the
    // job.
    EXPECT_EQ(value_or_fail(co_await heartbeat_job(c, a)), 1u);
  });
  EXPECT_FALSE(pg_test::block_on(io_, pickup(*pool_, "w3", std::chrono::seconds(60), 2, 5)).job);
  db().exec(fmt::format("UPDATE jobs SET claimed_at = now() - interval '2 minutes' WHERE id = '{}'", a.to_string()));
  auto again = pg_test::block_on(io_, pickup(*pool_, "w3", std::chrono::seconds(60), 2, 5));
  ASSERT_TRUE(again.job);
  EXPECT_EQ(again.job->id, a);
  // Names the previous holder, again because the row was read before the new claim. This pickup
  // also raises the stored attempts of a to 2.
  EXPECT_EQ(again.job->claimed_by, std::optional<std::string>("w1"));

  // Released: claim cleared, error kept, attempts kept; at the limit it is never picked again.
  with_conn([&](PooledConnection& c) -> asio::awaitable<void> {
    EXPECT_EQ(value_or_fail(co_await fail_job(c, "boom", a)), 1u);
  });
  EXPECT_EQ(db().scalar(fmt::format(
                "SELECT attempts || ' ' || coalesce(claimed_by, '-') || ' ' || last_error FROM jobs WHERE id = '{}'",
                a.to_string())),
            "2 - boom");
  // Job a has used 2 of 2 attempts and b is still under w2's lease, so nothing is claimable.
  EXPECT_FALSE(pg_test::block_on(io_, pickup(*pool_, "w4", std::chrono::seconds(60), 2, 5)).job);
  // Raising the limit to 3 is the only change, and it makes a claimable again, since 2 attempts
  // are below 3.
  auto with_more = pg_test::block_on(io_, pickup(*pool_, "w4", std::chrono::seconds(60), 3, 5));
  ASSERT_TRUE(with_more.job);
  EXPECT_EQ(with_more.job->last_error, std::optional<std::string>("boom"));

  with_conn([&](PooledConnection& c) -> asio::awaitable<void> {
    EXPECT_EQ(value_or_fail(co_await complete_job(c, a)), 1u);
    // Completing removes the row, so a second call finds nothing and reports 0. Only b is left for
    // the count below.
    EXPECT_EQ(value_or_fail(co_await complete_job(c, a)), 0u);
  });
  EXPECT_EQ(db().scalar("SELECT count(*) FROM jobs"), "1");
}

TEST_F(Statements, ConcurrentPickupsNeverClaimTheSameJob) {
  constexpr int kJobs = 40;
  constexpr int kWorkers = 5;
  // Each job is one second older than the one before, so no two share an age and the oldest is
  // always clear. The doubled braces reach the server as an empty JSON object.
  db().exec(fmt::format(
      "INSERT INTO jobs (id, payload, created_at) SELECT gen_random_uuid(), '{{}}', now() - g * interval '1 second' "
      "FROM generate_series(1, {}) g",
      kJobs));
  std::mutex m;  // workers resume on any of the io threads
  std::vector<Uuid> claimed;
  std::vector<std::string> errors;
  int done = 0;
  for (int w = 0; w < kWorkers; ++w) {
    // The worker number is captured by value because the loop variable has moved on by the time
    // the coroutine runs. The shared results are captured by reference and outlive the workers,
    // which end before the joins return.
    asio::co_spawn(io_, [&, w]() -> asio::awaitable<void> {
      for (;;) {
        // The mutex is taken only after this await. Holding it across a suspension could block the
        // io threads or unlock it on a different thread. The lease of 300 seconds keeps claims
        // from lapsing during the test.
        auto c = co_await pickup(*pool_, fmt::format("w{}", w), std::chrono::seconds(300), 5, 3);
        std::lock_guard lock(m);
        if (!c.error.empty()) errors.push_back(c.error);
        // Also ends the worker after an error, because a failed pickup carries no job. Its message
        // has been recorded by then.
        if (!c.job) break;
        claimed.push_back(c.job->id);
      }
      // The lock taken in the loop was released when the break left its scope, so locking again
      // here cannot deadlock.
      std::lock_guard lock(m);
      ++done;
    }, asio::detached);
  }
  // Several io threads, so that pickups really overlap on the server.
  std::vector<std::thread> threads;
  // An io_context that has already run out of work stays stopped, and run() would return at once
  // without this call.
  io_.restart();
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io_.run(); });
  // Once all threads are joined nothing else touches the shared results, so the checks below read
  // them without the mutex.
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, kWorkers);
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(errors.empty()) << errors.front();
  // Comparing both sizes catches a double claim: one job handed out twice would give 41 claims but
  // only 40 different ids.
  std::set<Uuid> unique(claimed.begin(), claimed.end());
  EXPECT_EQ(claimed.size(), static_cast<std::size_t>(kJobs));
  EXPECT_EQ(unique.size(), claimed.size());
  // Checks the same on the server's side: a job claimed twice would have attempts of 2 and be
  // missing from this count.
  EXPECT_EQ(db().scalar("SELECT count(*) FROM jobs WHERE attempts = 1 AND claimed_by IS NOT NULL"),
            std::to_string(kJobs));
}

}  // namespace
}  // namespace zv::queries
