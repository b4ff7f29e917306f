// Hobby, provider, flow-session, job and failure-record repositories on a real PostgreSQL.

#include "lib/log/log.hpp"
#include "src/queries/queries.hpp"
#include "src/repositories/graph_flow_session_store.hpp"
#include "src/repositories/hobby_repository.hpp"
#include "src/repositories/jobs_repository.hpp"
#include "src/repositories/moderation_failed_repository.hpp"
#include "src/repositories/translation_provider_repository.hpp"
#include "tests/repositories/pg_fixture.hpp"
#include "tests/support/pg_test_support.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>

namespace {

using namespace zv;
using nlohmann::json;
namespace asio = boost::asio;

// Fixed ids let SQL text, parsed UUIDs and payload JSON in different tests name the same hobby.
constexpr const char* kChess = "11111111-1111-4111-8111-111111111111";
constexpr const char* kGo = "22222222-2222-4222-8222-222222222222";
// The parse result is dereferenced unchecked, so the argument must be a well-formed UUID such as
// the two constants above.
db::Uuid uuid(const char* text) { return *db::Uuid::parse(text); }

using Fixture = repo_test::PgFixture;

// A text as an SQL string literal (standard strings: only the quote is doubled).
std::string sql_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // The extra quote goes in before the original one: it's becomes 'it''s'.
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out + "'";
}

// The counts are inputs to later tests: "chess" starts at 4 so that one increment gives 5, and the
// three English names of kGo are all at 1 so that their order is decided by name. kGo has no
// German name.
void seed_hobbies(const pg_test::TestDatabase& db) {
  db.exec(fmt::format("INSERT INTO hobby (id) VALUES ('{0}'), ('{1}');"
                      "INSERT INTO hobby_translation (hobby_id, language_code, name, usage_count) VALUES "
                      "('{0}', 'en', 'chess', 4), ('{0}', 'de', 'Schach', 2), ('{1}', 'en', 'go', 1),"
                      "('{1}', 'en', 'Go board', 1), ('{1}', 'en', 'gold', 1)",
                      kChess, kGo));
}

TEST(HobbyRepositoriesPg, ReadsAndPrefixSearch) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  seed_hobbies(db);
  Fixture f(db);
  HobbyRepository hobbies(f.pool);
  HobbyTranslationRepository names(f.pool);
  // The first * unwraps the query's result and the value under it says whether a row was found. An
  // unknown id is therefore an empty answer, not an error.
  EXPECT_TRUE(*f.run(hobbies.get_hobby_by_id(uuid(kChess))));
  EXPECT_FALSE(*f.run(hobbies.get_hobby_by_id(db::Uuid::new_v4())));
  auto de = f.run(names.get_hobby_translation(uuid(kChess), "de"));
  ASSERT_TRUE(de && *de);
  EXPECT_EQ((*de)->name, "Schach");
  EXPECT_EQ((*de)->usage_count, 2);
  EXPECT_FALSE(*f.run(names.get_hobby_translation(uuid(kGo), "de")));

  // Names whose characters are LIKE's own: a typed "%", "_" or "\\" is text and finds them only.
  db.exec(fmt::format("INSERT INTO hobby_translation (hobby_id, language_code, name) VALUES "
                      "('{0}', 'en', '%'), ('{0}', 'en', '100% wool'), ('{0}', 'en', 'g_o'), ('{0}', 'en', 'a\\b')",
                      kChess));
  // Collects the names in a set, so these cases check which names match and not their order. The
  // order is checked on the grown catalogue below.
  auto search = [&](std::string typed) {
    auto rows = f.run(names.search_hobby_translations_by_prefix("en", std::move(typed)));
    EXPECT_TRUE(rows);
    std::set<std::string> out;
    for (const auto& r : *rows) out.insert(r.name);
    return out;
  };
  // Each special character has a name that would match wrongly if it acted as a wildcard: "g_"
  // would also find "go" and "gold", and "1%wool" would find "100% wool". The empty prefix gives
  // the eight English names but not "Schach", which is German.
  const struct {
    std::string typed;
    std::set<std::string> expected;
  } cases[] = {
      {"", {"chess", "go", "Go board", "gold", "%", "100% wool", "g_o", "a\\b"}},
      {"go", {"go", "gold"}},  // case-sensitive
      {"g_", {"g_o"}},
      {"%", {"%"}},
      {"%%", {}},
      {"100%", {"100% wool"}},
      {"1%wool", {}},
      {"a\\", {"a\\b"}},
      {"a\\b", {"a\\b"}},
      {"\\", {}},
      {"_", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(search(c.typed), c.expected) << c.typed;
}

// Every node of a plan in EXPLAIN's JSON form, depth first.
void each_node(const json& node, const std::function<void(const json&)>& visit) {
  // The parent is visited before its children. A node without "Plans" is a leaf and ends the
  // recursion.
  visit(node);
  if (node.contains("Plans")) {
    for (const auto& child : node.at("Plans")) each_node(child, visit);
  }
}

// The prefix search's plan reads a range of the (language_code, name) index for the typed prefix,
// in the index's order: neither all of the language, nor the table, nor the trigram index, and no
// sort of the matches. Run with ANALYZE, the range hands over at most `most_read` entries.
void expect_index_range(std::string_view explain_json, std::string_view typed,
                        std::optional<double> most_read = std::nullopt) {
  // Set when some node qualifies. Without it a plan that merely avoids the forbidden node types
  // would pass.
  bool range = false;
  each_node(json::parse(explain_json).at(0).at("Plan"), [&](const json& node) {
    // Nodes such as a limit have no index name, so a missing key is read as an empty string
    // instead of throwing.
    const std::string type = node.value("Node Type", "");
    const std::string index = node.value("Index Name", "");
    EXPECT_NE(type, "Seq Scan") << typed << explain_json;
    EXPECT_NE(type, "Sort") << typed << explain_json;
    EXPECT_EQ(index.find("trgm"), std::string::npos) << typed << explain_json;
    // The lower bound on name is what makes the scan a range for the prefix. A scan of the same
    // index bounded by language_code alone reads the whole language and does not count.
    if (index != "hobby_translation_language_name" ||
        node.value("Index Cond", "").find("(name >= ") == std::string::npos) {
      return;
    }
    range = true;
    // "Actual Rows" is in the plan only when EXPLAIN ran with ANALYZE, so callers that merely plan
    // the query leave the limit out.
    if (most_read) {
      EXPECT_LE(node.at("Actual Rows").get<double>(), *most_read) << typed << explain_json;
    }
  });
  EXPECT_TRUE(range) << typed << explain_json;
}

// 20,000 hobbies in five languages, in each of which a two-letter prefix ("Ch") begins 5,714
// names and one Cyrillic letter ("Ш", two bytes) 2,857.
void grow_catalogue(const pg_test::TestDatabase& db) {
  // Both inserts derive the id from md5('h' || i), so the translations refer to existing hobbies.
  // SQL arrays start at 1, hence the + 1: i = 7 picks the first entry and gives "Chess 7", i = 6
  // picks the last and gives "Шахматы 6". ANALYZE gives the planner statistics for the new rows,
  // on which its choice of index rests.
  db.exec(
      "INSERT INTO hobby (id) SELECT md5('h' || i)::uuid FROM generate_series(1, 20000) i;"
      "INSERT INTO hobby_translation (hobby_id, language_code, name) "
      "SELECT md5('h' || i)::uuid, l, (ARRAY['Chess ', 'Cheese ', 'choir ', 'Hobby ', '% off ', '_x ', 'Шахматы '])"
      "[i % 7 + 1] || i FROM generate_series(1, 20000) i, unnest(ARRAY['en', 'es', 'pt', 'ru', 'uk']) l;"
      "ANALYZE hobby_translation");
}

// The first `limit` names of the language that begin with `typed`, in byte order, found
// without LIKE.
std::vector<std::string> first_names(const pg_test::TestDatabase& db, std::string_view language,
                                     std::string_view typed, std::uint64_t limit) {
  // An independent answer to compare the search with. left() and length() count characters, so "Ш"
  // is compared as one character although it takes two bytes, and convert_to() makes the sort go
  // by UTF-8 bytes whatever the collation of the database.
  std::vector<std::string> out;
  for (const auto& row : db.query(fmt::format("SELECT name FROM hobby_translation WHERE language_code = {0} AND "
                                              "left(name, length({1})) = {1} ORDER BY convert_to(name, 'UTF8') "
                                              "LIMIT {2}",
                                              sql_literal(language), sql_literal(typed), limit))) {
    out.push_back(row.at(0).value_or(""));
  }
  return out;
}

// Keeps the order of the rows, so comparing two such lists checks the sorting as well as the
// contents.
std::vector<std::string> names_of(const std::vector<HobbyTranslationKeyRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

// On a grown catalogue the prefix search is a range of the (language_code, name) index, also once
// a connection has run it often enough for the plan cache to decide, and answers the first names
// by name that begin with the typed text, at most the limit, reading no more than that.
TEST(HobbyRepositoriesPg, PrefixSearchOnAGrownCatalogueReadsAnIndexRange) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  grow_catalogue(db);
  const std::string statement(queries::kSearchHobbyTranslationsByPrefix);
  // Two of the prefixes begin with a character LIKE treats specially and one is Cyrillic. The
  // escaping and the multi-byte text must both still leave the planner a fixed prefix to build a
  // range from.
  for (const std::string typed : {"Ch", "%", "_x", "Шах"}) {
    const std::string pattern = sql_literal(queries::prefix_pattern(typed));
    // A prepared statement belongs to its session, so the same connection must be held for all the
    // steps. A new one for each prefix starts with no earlier "search" and with a fresh plan
    // history.
    pg_test::HeldConnection conn(db.config());
    conn.exec("PREPARE search (text, text, bigint) AS " + statement);
    // PostgreSQL plans the first five executions for their own parameters and from then on may
    // settle for a generic plan. Eight runs take the statement past that point.
    for (int i = 0; i < 8; ++i) conn.exec(fmt::format("EXECUTE search({}, 'en', 100)", pattern));
    // EXPLAIN of an EXECUTE shows the plan the session's cache picks at this moment, after the
    // runs above.
    expect_index_range(conn.scalar(fmt::format("EXPLAIN (FORMAT JSON) EXECUTE search({}, 'en', 100)", pattern)),
                       typed);
  }

  Fixture f(db);
  struct Case {
    std::string language;
    std::string typed;
    std::uint64_t max_names;
  };
  // The cases cover answers cut by the limit and answers shorter than it. "Chess 1999" finds just
  // "Chess 19992" and "Chess 19999", since "Chess " goes to multiples of 7 and 1999 is not one.
  const Case cases[] = {
      {"en", "Ch", 100},  // thousands begin so: the first hundred
      {"en", "Ch", 7},
      {"ru", "Ш", 100},
      {"en", "Chess 1", 100},
      {"en", "Chess 1999", 100},  // two names: all of them
      {"en", "%", 100},
      {"en", "% off 3", 100},
      {"en", "_x", 100},
      {"en", "Шахматы 20", 100},
  };
  for (const auto& c : cases) {
    // A new repository for each case, because the limit is fixed when it is constructed.
    HobbyTranslationRepository names(f.pool, {.max_names = c.max_names});
    auto rows = f.run(names.search_hobby_translations_by_prefix(c.language, c.typed));
    ASSERT_TRUE(rows) << c.typed;
    // Equal lists mean the same names in the same order and number, so an answer over the limit or
    // sorted by another collation fails.
    EXPECT_EQ(names_of(*rows), first_names(db, c.language, c.typed, c.max_names)) << c.typed;
    for (const auto& r : *rows) EXPECT_EQ(r.language_code, c.language) << r.name;
  }

  // A prefix thousands of names share, planned for its pattern as the search runs it: the index
  // hands over the hundred names answered and no more.
  f.run([&]() -> asio::awaitable<void> {
    auto conn = co_await f.pool->get();
    // The ASSERT macros leave with a plain return, which a coroutine cannot contain. Hence an
    // EXPECT followed by co_return, here and in the other coroutines.
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    // ANALYZE really runs the search, which is what fills in the row counts compared below.
    const std::string explain = "EXPLAIN (ANALYZE, FORMAT JSON) " + statement;
    for (const auto& [language, typed] : {std::pair{"en", "Ch"}, std::pair{"ru", "Ш"}}) {
      const std::string pattern = queries::prefix_pattern(typed);
      // In the order of the statement's parameters: pattern, language, limit. The limit is a
      // 64-bit integer to match the bigint it is prepared as above.
      const std::vector<db::Param> params{pattern, language, std::int64_t{100}};
      auto plan = co_await conn->query_one(explain, params);
      EXPECT_TRUE(plan) << typed;
      if (!plan) continue;
      db::RowReader reader(*plan);
      expect_index_range(reader.json(0).dump(), typed, 100);
    }
  }());
}

// With the limit a common prefix's answer is short enough for the search cache: typed again
// while it is kept, it is answered without the database (here: after every name is gone).
TEST(HobbyRepositoriesPg, ACommonPrefixTypedAgainIsAnsweredFromTheCache) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  grow_catalogue(db);
  Fixture f(db);
  HobbySearchCache::Options cache;
  // The clock stands still at its epoch, so the age of an entry stays zero however slow the
  // machine is.
  cache.now = [] { return HobbySearchCache::Clock::time_point{}; };  // nothing expires during the test
  HobbyTranslationRepository names(f.pool, {.cache = std::move(cache)});
  // Each of these begins far more than 100 names in its language, so the answers are the ones the
  // limit has cut.
  const std::pair<std::string, std::string> typed[] = {{"en", "Ch"}, {"ru", "Ш"}, {"uk", "Шахматы 1"}};
  std::vector<std::vector<std::string>> first;
  for (const auto& [language, text] : typed) {
    auto rows = f.run(names.search_hobby_translations_by_prefix(language, text));
    ASSERT_TRUE(rows) << text;
    EXPECT_EQ(rows->size(), 100u) << text;
    first.push_back(names_of(*rows));
  }
  // From here on the table is empty. A search that reached the database would return no names, so
  // a matching answer below must come from the cache.
  db.exec("DELETE FROM hobby_translation");
  for (std::size_t i = 0; i < std::size(typed); ++i) {
    // Asked through the same repository object as the first round, whose cache holds the answers.
    auto rows = f.run(names.search_hobby_translations_by_prefix(typed[i].first, typed[i].second));
    ASSERT_TRUE(rows) << typed[i].second;
    EXPECT_EQ(names_of(*rows), first[i]) << typed[i].second;
  }
}

// One pooled connection serves every keystroke: after a spell of a prefix most names share, a
// plan kept for every pattern looks cheaper than planning each one and would scan the trigram
// index for every later prefix, however rare.
TEST(HobbyRepositoriesPg, PrefixSearchIsPlannedForItsPrefixAfterCommonOnes) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  // i % 5 picks the first word and i / 5 % 4 the second: i = 20 gives "Amateur chess 20" and i = 4
  // gives "Vintage chess 4". Three of the five first entries are "Amateur ", so 12,000 of the
  // 20,000 names share that prefix, while "Vintage chess 1" begins 555.
  db.exec(
      "INSERT INTO hobby (id) SELECT md5('h' || i)::uuid FROM generate_series(1, 20000) i;"
      "INSERT INTO hobby_translation (hobby_id, language_code, name) "
      "SELECT md5('h' || i)::uuid, 'en', (ARRAY['Amateur ', 'Amateur ', 'Amateur ', 'Backyard ', 'Vintage '])"
      "[i % 5 + 1] || (ARRAY['chess ', 'choir ', 'pottery ', 'knitting '])[i / 5 % 4 + 1] || i "
      "FROM generate_series(1, 20000) i;"
      "ANALYZE hobby_translation");
  // With a pool of one the searches and the inspection below share a session. That is required,
  // because pg_prepared_statements lists the statements of the current session alone.
  Fixture f(db, 1);
  HobbyTranslationRepository names(f.pool);
  // Seven searches for the common prefix come first, more than the five after which PostgreSQL
  // begins to weigh a generic plan. The rare prefix comes last and would suffer from such a plan.
  const std::string typing[] = {"Am", "Ama", "Amat", "Amate", "Amateu", "Amateur", "Am", "Vintage chess 1"};
  for (const auto& typed : typing) {
    auto rows = f.run(names.search_hobby_translations_by_prefix("en", typed));
    ASSERT_TRUE(rows) << typed << ": " << rows.error().display();
  }
  const std::string statement(queries::kSearchHobbyTranslationsByPrefix);
  const std::string last_pattern = queries::prefix_pattern(typing[std::size(typing) - 1]);
  // The lambda is called at once and its closure lives until the end of this statement. Since
  // run() blocks until the coroutine has ended, the references it captures stay valid throughout.
  f.run([&]() -> asio::awaitable<void> {
    auto conn = co_await f.pool->get();
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    // The one connection the searches ran on holds no prepared search with a plan of its own (a
    // generic one above all): every search was planned for its own prefix.
    const std::string prepared_sql =
        "SELECT count(*)::text || ' prepared, ' || coalesce(sum(generic_plans), 0)::text || ' generic' "
        "FROM pg_prepared_statements WHERE statement = $1";
    // Filtering by the search's text keeps other statements prepared on this connection, such as
    // this query itself, out of the count.
    const std::vector<db::Param> statement_param{statement};
    auto prepared = co_await conn->query_one(prepared_sql, statement_param);
    EXPECT_TRUE(prepared);
    if (prepared) {
      // With no matching row count(*) is 0 and sum() is null, which coalesce turns into 0. A
      // search kept as a named statement would make the first number 1 or more.
      EXPECT_EQ(db::read_row<queries::TextRow>(*prepared)->value, "0 prepared, 0 generic");
    }
    // The last search's plan, as the server makes it for that prefix.
    const std::string explain = "EXPLAIN (FORMAT JSON) " + statement;
    // The limit takes part in the planner's choice of index, so the search is explained with the
    // default from the configuration and not with an arbitrary number.
    const auto max_names = static_cast<std::int64_t>(config::HobbySearchConfig{}.max_names);
    const std::vector<db::Param> search_params{last_pattern, "en", max_names};
    auto plan = co_await conn->query_one(explain, search_params);
    EXPECT_TRUE(plan);
    if (!plan) co_return;
    db::RowReader reader(*plan);
    expect_index_range(reader.json(0).dump(), typing[std::size(typing) - 1]);
  }());
}

// kGo holds three English names; the one-row reads must pick one instead of failing.
TEST(HobbyRepositoriesPg, TheNameInALanguageIsTheMostUsedOneTiesByName) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  seed_hobbies(db);
  Fixture f(db);
  HobbyTranslationRepository names(f.pool);
  struct Case {
    const char* setup;
    const char* expected;
  };
  // The cases run in order on the same rows and build on each other: "gold" keeps its 3 from the
  // second case, which is what makes the third a tie. In the first, "Go board" precedes "go"
  // because a capital G sorts before a small g in byte order.
  const Case cases[] = {
      {"", "Go board"},  // all used once: the first by name
      {"UPDATE hobby_translation SET usage_count = 3 WHERE name = 'gold'", "gold"},
      {"UPDATE hobby_translation SET usage_count = 3 WHERE name = 'go'", "go"},  // tie of 3: "go" before "gold"
  };
  for (const auto& c : cases) {
    // The first case has an empty setup and reads the seeded rows as they are.
    if (*c.setup) db.exec(c.setup);
    auto pooled = f.run(names.get_hobby_translation(uuid(kGo), "en"));
    ASSERT_TRUE(pooled) << c.expected << ": " << pooled.error().display();
    ASSERT_TRUE(*pooled);
    EXPECT_EQ((*pooled)->name, c.expected);
    // Repeats the read with the two queries that run on a caller's transaction, which must agree
    // with the pooled read. The transaction is not committed, as it changes nothing.
    f.run([&]() -> asio::awaitable<void> {
      auto conn = co_await f.pool->get();
      auto tx = co_await conn->begin();
      auto in_tx = co_await queries::get_hobby_translation_in_tx(*tx, uuid(kGo), "en").opt();
      EXPECT_TRUE(in_tx && *in_tx && (*in_tx)->name == c.expected) << c.expected;
      // This query takes no language. kGo has English names only, so the expected name is the same
      // as for "en".
      auto any = co_await queries::get_any_hobby_translation(*tx, uuid(kGo)).opt();
      EXPECT_TRUE(any && *any && (*any)->name == c.expected) << c.expected;
    }());
  }
}

TEST(HobbyRepositoriesPg, PipelineSideOperationsOnATransaction) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  seed_hobbies(db);
  Fixture f(db);
  using R = HobbyTranslationRepository;
  // These operations are static and take the transaction, so the caller decides when their changes
  // are committed together.
  f.run([&]() -> asio::awaitable<void> {
    auto conn = co_await f.pool->get();
    auto tx = co_await conn->begin();
    // The three checks differ in one value at a time: the exact name is found, while another
    // spelling or another hobby with the same name is not.
    EXPECT_TRUE(*co_await R::hobby_translation_exists(*tx, uuid(kChess), "en", "chess"));
    EXPECT_FALSE(*co_await R::hobby_translation_exists(*tx, uuid(kChess), "en", "Chess"));
    EXPECT_FALSE(*co_await R::hobby_translation_exists(*tx, uuid(kGo), "en", "chess"));
    // free name: inserted with usage 1; own name: unchanged; another hobby's: false, unchanged.
    EXPECT_TRUE(*co_await R::find_or_insert_hobby_translation(*tx, uuid(kChess), "en", "checkers"));
    // Finding the hobby's own name counts as success but must not raise its usage. The total of 5
    // checked at the end would otherwise be 6.
    EXPECT_TRUE(*co_await R::find_or_insert_hobby_translation(*tx, uuid(kChess), "en", "chess"));
    // False tells the caller that the name belongs to another hobby. It is an answer and not an
    // error, so the transaction remains usable.
    EXPECT_FALSE(*co_await R::find_or_insert_hobby_translation(*tx, uuid(kGo), "en", "chess"));
    // Success here does not mean that a row was added. The last check of the test shows that
    // "chess" still belongs to kChess.
    EXPECT_TRUE(co_await R::insert_hobby_translation(*tx, uuid(kGo), "en", "chess", 1));  // conflict: nothing
    EXPECT_TRUE(co_await R::increment_hobby_translation_usage(*tx, uuid(kChess), "en", "chess"));
    // No row matches, and an update that touches nothing is still a success.
    EXPECT_TRUE(co_await R::increment_hobby_translation_usage(*tx, uuid(kGo), "xx", "none"));
    auto found = co_await R::find_hobby_translation_by_name(*tx, "checkers", "en");
    EXPECT_TRUE(found && *found && (*found)->hobby_id == uuid(kChess));
    // The checks below go through another connection, which sees the new rows only once they are
    // committed.
    EXPECT_TRUE(co_await tx->commit());
  }());
  EXPECT_EQ(db.scalar("SELECT usage_count FROM hobby_translation WHERE name = 'checkers'"), "1");
  // The seeded 4 plus the single increment. The two attempts to insert the name again added
  // nothing.
  EXPECT_EQ(db.scalar("SELECT usage_count FROM hobby_translation WHERE name = 'chess'"), "5");
  EXPECT_EQ(db.scalar(fmt::format("SELECT hobby_id FROM hobby_translation WHERE name = 'chess'")), kChess);
}

TEST(TranslationProviderRepositoryPg, LanguageRowsAndProviderCodes) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  db.exec("INSERT INTO language (code, name) VALUES ('en', 'English');"
          "INSERT INTO translation_provider_language_code VALUES ('nlpcloud_nllb200', 'en', 'eng_Latn')");
  Fixture f(db);
  TranslationProviderRepository repo(f.pool);
  EXPECT_TRUE(*f.run(repo.get_language_by_code("en")));
  EXPECT_FALSE(*f.run(repo.get_language_by_code("xx")));
  // The * unwraps the query's result. What is compared is an optional code, which is empty for an
  // unknown provider.
  EXPECT_EQ(*f.run(repo.get_provider_language_code("nlpcloud_nllb200", "en")), "eng_Latn");
  EXPECT_EQ(*f.run(repo.get_provider_language_code("other", "en")), std::nullopt);
}

TEST(GraphFlowSessionStorePg, SaveGetReplaceDelete) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  Fixture f(db);
  GraphFlowSessionStore store(f.pool);
  EXPECT_EQ(*f.run(store.get_record("job-1")), std::nullopt);
  EXPECT_TRUE(f.run(store.remove_record("job-1")));  // nothing there: still fine

  FlowSessionRecord session{"job-1", "default", "entry_router", std::nullopt, {}};
  // The values cover a string, a fraction and an array holding a null. 0.75 has an exact binary
  // form, so comparing for equality after the round trip is sound.
  session.context.data = {{"hobby_id", "abc"}, {"score", 0.75}, {"tags", json::array({"a", nullptr})}};
  session.context.messages = {{ChatRole::User, "hello", std::chrono::sys_days{std::chrono::year{2025} / 3 / 1}}};
  ASSERT_TRUE(f.run(store.save_record(session)));
  // An absent status message must be stored as SQL NULL and not as an empty text, or the two could
  // not be told apart when read.
  EXPECT_EQ(db.scalar("SELECT status_message IS NULL FROM graph_flow_sessions WHERE id = 'job-1'"), "t");
  auto back = f.run(store.get_record("job-1"));
  ASSERT_TRUE(back && *back) << (back ? "" : back.error().message);
  // The first * unwraps the result and the second the optional row. The comparison covers the
  // whole record, including the messages and their timestamps.
  EXPECT_EQ(**back, session);

  // Saving again under the same id replaces the stored row. The data is cleared to show that old
  // keys disappear instead of being merged with the new document.
  session.current_task_id = "add_offer";
  session.status_message = "waiting";
  session.context.data.clear();
  ASSERT_TRUE(f.run(store.save_record(session)));
  EXPECT_EQ(**f.run(store.get_record("job-1")), session);
  ASSERT_TRUE(f.run(store.remove_record("job-1")));
  EXPECT_EQ(*f.run(store.get_record("job-1")), std::nullopt);
}

TEST(GraphFlowSessionStorePg, ContextWithoutTextFormIsASerializationFailure) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  Fixture f(db);
  GraphFlowSessionStore store(f.pool);
  FlowSessionRecord session{"job-2", "default", "entry_router", std::nullopt, {}};
  // The byte 0xff cannot occur in UTF-8, so the JSON library refuses to write this string.
  session.context.data = {{"name", "\xff"}};
  auto saved = f.run(store.save_record(session));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message.starts_with("Failed to serialize context: ")) << saved.error().message;
  // The context is turned into text before anything is written, so a failure leaves no partial
  // row.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM graph_flow_sessions"), "0");
}

TEST(GraphFlowSessionStorePg, StoredDocumentIsReadStrictly) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  // The rows are written by hand because the store would not produce them: one has an unknown key
  // and the other a role in lower case.
  db.exec("INSERT INTO graph_flow_sessions VALUES "
          "('extra', 'default', 'entry_router', NULL, "
          "'{\"data\": {}, \"chat_history\": {\"messages\": []}, \"other\": 1}'),"
          "('lower', 'default', 'entry_router', NULL, '{\"data\": {}, \"chat_history\": {\"messages\": "
          "[{\"role\": \"user\", \"content\": \"x\", \"timestamp\": \"2025-03-01T08:05:09Z\"}]}}')");
  Fixture f(db);
  GraphFlowSessionStore store(f.pool);
  auto extra = f.run(store.get_record("extra"));
  ASSERT_TRUE(extra && *extra);
  // A limit missing from the stored document is read as absent, not as an error, unlike the
  // missing `data` in the next test.
  EXPECT_EQ((*extra)->context.max_messages, std::nullopt);
  ASSERT_TRUE(f.run(store.save_record(**extra)));
  // The record has no place for unknown keys, so reading and saving a session drops them. The ?
  // operator asks whether the key exists.
  EXPECT_EQ(db.scalar("SELECT context ? 'other' FROM graph_flow_sessions WHERE id = 'extra'"), "f");
  auto lower = f.run(store.get_record("lower"));
  // One message that cannot be read fails the whole session. It is not skipped.
  ASSERT_FALSE(lower);
  EXPECT_TRUE(lower.error().message.starts_with("Failed to deserialize context: ")) << lower.error().message;
}

TEST(GraphFlowSessionStorePg, RunnerSessionsRoundTripWithTheirContext) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  Fixture f(db);
  GraphFlowSessionStore store(f.pool);
  // A runner session holds its context through a shared pointer, unlike the plain record used
  // above.
  task_graph::Session session{"job-3", "default", "prepare_hobby", "note", std::make_shared<task_graph::Context>(
                                  std::map<std::string, json>{{"hobby_route", "custom"}, {"n", 2}},
                                  task_graph::ChatHistory(1000))};
  ASSERT_TRUE(f.run(store.save(session)));
  auto back = f.run(store.get("job-3"));
  ASSERT_TRUE(back && *back);
  // Both sides are converted to records first, so that the contents of the contexts are compared
  // and not the pointers to them.
  EXPECT_EQ(to_flow_session_record(**back), to_flow_session_record(session));
  EXPECT_EQ((*back)->context->get<std::string>("hobby_route"), "custom");
  EXPECT_EQ(*f.run(store.current_task_id("job-3")), "prepare_hobby");
  EXPECT_EQ(*f.run(store.current_task_id("job-4")), std::nullopt);
  // An empty object is valid JSON, so the column accepts it and the failure appears only when the
  // context is decoded.
  db.exec("UPDATE graph_flow_sessions SET context = '{}'::jsonb");
  auto broken = f.run(store.get("job-3"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().debug(), R"(StorageError("Failed to deserialize context: missing field `data`"))");
  // The task id alone is read without the context.
  EXPECT_EQ(*f.run(store.current_task_id("job-3")), "prepare_hobby");
}

// The lease is fixed at 60 seconds, which no test waits for: a claim is made to lapse by moving
// claimed_at an hour back. Batch size and attempt limit are parameters because the claiming tests
// depend on them.
config::JobQueueConfig queue_config(std::uint64_t batch = 1, std::uint32_t max_attempts = 3) {
  config::JobQueueConfig c;
  c.batch_size = batch;
  c.lease_window_secs = 60;
  c.max_attempts = max_attempts;
  return c;
}

TEST(JobsRepositoryPg, EnqueueStoresTheCarrierOrNull) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  log::ScopedCapture capture;
  Fixture f(db);
  JobsRepository jobs(f.pool, queue_config());
  // No carrier is stored as JSON null and an empty one as {}, so a later pickup can tell them
  // apart.
  ASSERT_TRUE(f.run(jobs.enqueue_job(json{{"job_id", "x"}}, std::nullopt)));
  ASSERT_TRUE(f.run(jobs.enqueue_job(json{{"job_id", "y"}}, TraceCarrier{})));
  EXPECT_EQ(db.scalar("SELECT trace_context::text FROM jobs WHERE payload->>'job_id' = 'x'"), "null");
  EXPECT_EQ(db.scalar("SELECT trace_context::text FROM jobs WHERE payload->>'job_id' = 'y'"), "{}");
  EXPECT_EQ(db.scalar("SELECT attempts FROM jobs WHERE payload->>'job_id' = 'y'"), "0");
  // One finished span for each enqueue, and none from the helper's own SQL.
  EXPECT_EQ(capture.sink().ended_spans(), (std::vector<std::string>{"db.operation", "db.operation"}));
}

TEST(JobsRepositoryPg, ClaimLeaseAndAttemptRules) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  Fixture f(db);
  // A batch of 2 shows that a pickup still claims a single job, and a limit of 2 attempts is
  // reached within the test.
  JobsRepository jobs(f.pool, queue_config(2, 2));
  const auto older = *f.run(jobs.enqueue_job(json{{"n", 1}}, TraceCarrier{{"traceparent", "00-ab-cd-01"}}));
  // Pickup goes by created_at, and two quick inserts could lie very close together. Only the first
  // job exists at this point, so the update needs no condition.
  db.exec("UPDATE jobs SET created_at = now() - interval '1 minute'");
  const auto newer = *f.run(jobs.enqueue_job(json{{"n", 2}}, std::nullopt));

  auto first = f.run(jobs.pickup_job("worker-a"));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->id, older);  // oldest first, whatever the batch size
  // The attempt is counted when the job is claimed and not when it ends, so a worker that dies has
  // used one up too.
  EXPECT_EQ((*first)->attempts, 1);
  EXPECT_EQ((*first)->trace_carrier, (TraceCarrier{{"traceparent", "00-ab-cd-01"}}));
  EXPECT_EQ(db.scalar(fmt::format("SELECT claimed_by FROM jobs WHERE id = '{}'", older.to_string())), "worker-a");
  // The newer job was within the batch but must remain unclaimed, or the second worker would find
  // nothing.
  EXPECT_EQ(db.scalar(fmt::format("SELECT claimed_at IS NULL FROM jobs WHERE id = '{}'", newer.to_string())), "t");

  auto second = f.run(jobs.pickup_job("worker-b"));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->id, newer);
  EXPECT_FALSE(*f.run(jobs.pickup_job("worker-c")));  // both leased

  // Released: the claim goes, the attempts stay, the job is claimable again.
  ASSERT_TRUE(f.run(jobs.fail_job(older, "boom")));
  // The SQL joins the number and the text: one attempt and the error "boom" give "1boom".
  EXPECT_EQ(db.scalar(fmt::format("SELECT attempts || last_error FROM jobs WHERE id = '{}'", older.to_string())),
            "1boom");
  auto again = f.run(jobs.pickup_job("worker-a"));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->attempts, 2);
  // At the attempt limit the job is never picked, even with its lease long gone.
  db.exec("UPDATE jobs SET claimed_at = now() - interval '1 hour'");
  // Both leases ended long ago by now. The older job has used 2 of 2 attempts and is passed over,
  // while the newer has used 1 and is claimed.
  auto lapsed = f.run(jobs.pickup_job("worker-d"));
  ASSERT_TRUE(lapsed && *lapsed);
  EXPECT_EQ((*lapsed)->id, newer);  // lease lapsed, attempts 1 < 2
  // The older job is at its limit, and the newer one has just been leased again with its second
  // attempt.
  EXPECT_FALSE(*f.run(jobs.pickup_job("worker-e")));

  ASSERT_TRUE(f.run(jobs.heartbeat_job(newer)));
  ASSERT_TRUE(f.run(jobs.complete_job(newer)));
  // Completing a job deletes its row. The one left is the older job, which stays in the table
  // although no pickup will take it.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM jobs"), "1");
}

struct StrictPayload {
  std::string job_id;
};
// at() throws when the key is missing, and get_to() when the value is no string. That makes a
// payload without "job_id" fail to decode instead of giving an empty id.
void from_json(const json& j, StrictPayload& p) { j.at("job_id").get_to(p.job_id); }
void to_json(json& j, const StrictPayload& p) { j = json{{"job_id", p.job_id}}; }

TEST(JobsRepositoryPg, PayloadsThatDoNotConvertAreSerializationErrors) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  Fixture f(db);
  JobsRepository jobs(f.pool, queue_config());
  auto unwritable = f.run(jobs.enqueue(StrictPayload{"\xff"}, std::nullopt));
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().display().starts_with("Serialization error: Failed to serialize job payload: "));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM jobs"), "0");

  // The untyped enqueue accepts any JSON, which is how a payload the typed pickup cannot read gets
  // into the table.
  ASSERT_TRUE(f.run(jobs.enqueue_job(json{{"other", 1}}, std::nullopt)));
  auto undecodable = f.run(jobs.pickup<StrictPayload>("w"));
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(undecodable.error().display().starts_with("Serialization error: Failed to deserialize job payload: "))
      << undecodable.error().display();
  // Decoding happens after the claim is committed, so a bad payload uses up an attempt and stays
  // leased instead of being picked again at once. "w1" is the worker's name followed by the
  // attempt count.
  EXPECT_EQ(db.scalar("SELECT claimed_by || attempts FROM jobs"), "w1");  // the claim stays committed

  ASSERT_TRUE(f.run(jobs.enqueue(StrictPayload{"abc"}, std::nullopt)));
  // The undecodable job is older but still leased, so this pickup passes over it and takes the new
  // one.
  auto decoded = f.run(jobs.pickup<StrictPayload>("w"));
  ASSERT_TRUE(decoded && *decoded);
  EXPECT_EQ((*decoded)->payload.job_id, "abc");
}

// The fields of every "db.operation" span that ends, and every event's message.
struct OperationSpans final : log::Sink {
  // Guards both vectors, since a sink may be called from whichever thread does the logging.
  std::mutex mutex;
  std::vector<std::map<std::string, std::string>> ended;
  std::vector<std::string> events;
  void on_event(const log::Event& event) override {
    std::lock_guard lock(mutex);
    events.emplace_back(event.message);
  }
  void on_span_end(const log::Span& span) override {
    if (span.name() != "db.operation") return;
    std::map<std::string, std::string> fields;
    // Assignment lets the last value win when a span has set the same field more than once. The
    // map is filled before the lock is taken, which keeps the locked part short.
    for (const auto& f : span.fields()) fields[f.key] = f.value;
    std::lock_guard lock(mutex);
    ended.push_back(std::move(fields));
  }
};
// Installs the sink for the length of a scope. The destructor removes it even when a failed ASSERT
// leaves the test early, so later tests do not log into it.
struct InstalledSink {
  explicit InstalledSink(std::shared_ptr<log::Sink> sink) {
    // The "trace" filter lets the lowest level through, so a span or event missing from the sink
    // was not filtered out.
    log::reinstall_for_tests(log::Setup{*log::Filter::parse("trace"), {std::move(sink)}});
  }
  ~InstalledSink() { log::reinstall_for_tests(std::nullopt); }
};

TEST(JobsRepositoryPg, PickupSpanCoversDecodingAndTheCarrierIsReadOnlyAfterIt) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  auto spans = std::make_shared<OperationSpans>();
  InstalledSink installed(spans);
  Fixture f(db);
  JobsRepository jobs(f.pool, queue_config());
  ASSERT_TRUE(f.run(jobs.enqueue_job(json{{"other", 1}}, std::nullopt)));
  // Now both the payload and the carrier are unreadable: a traceparent must be text and not a
  // number. Whichever is read first decides what is logged.
  db.exec("UPDATE jobs SET trace_context = '{\"traceparent\": 5}'");
  // Drops the span of the enqueue, so that the count below is that of the pickup alone.
  spans->ended.clear();
  auto undecodable = f.run(jobs.pickup<StrictPayload>("w"));
  ASSERT_FALSE(undecodable);
  ASSERT_EQ(spans->ended.size(), 1u);
  EXPECT_EQ(spans->ended[0]["operation"], "jobs.pickup");
  // The claim itself succeeded. The failure recorded here shows that the span was still open while
  // the payload was decoded.
  EXPECT_EQ(spans->ended[0]["outcome"], "failure");
  // The warning would be here if the carrier were read before the payload. Decoding failed first,
  // so it was not looked at.
  EXPECT_EQ(std::count(spans->events.begin(), spans->events.end(),
                       "ignoring an unparseable trace carrier on pickup; starting a root trace"),
            0);

  // Removes the leased, undecodable job so that the second half starts from an empty queue.
  db.exec("DELETE FROM jobs");
  ASSERT_TRUE(f.run(jobs.enqueue(StrictPayload{"abc"}, TraceCarrier{})));
  spans->ended.clear();
  auto decoded = f.run(jobs.pickup<StrictPayload>("w"));
  ASSERT_TRUE(decoded && *decoded);
  ASSERT_EQ(spans->ended.size(), 1u);
  EXPECT_EQ(spans->ended[0]["outcome"], "success");
  EXPECT_EQ((*decoded)->trace_carrier, TraceCarrier{});
}

TEST(JobsRepositoryPg, ConcurrentPickupsNeverClaimTheSameJob) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  // Six connections for five workers, so no worker waits for the pool and the claims really
  // compete in the database.
  Fixture f(db, 6);
  JobsRepository jobs(f.pool, queue_config(3, 5));
  constexpr int kJobs = 30;
  for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(f.run(jobs.enqueue_job(json{{"n", i}}, std::nullopt)));
  std::vector<db::Uuid> claimed;
  for (int w = 0; w < 5; ++w) {
    // The lambda itself is handed over, not its result, so co_spawn keeps the closure alive for as
    // long as the coroutine runs. w is captured by value because the loop variable is gone by
    // then.
    asio::co_spawn(f.io, [&, w]() -> asio::awaitable<void> {
      for (;;) {
        auto job = co_await jobs.pickup_job("worker-" + std::to_string(w));
        // A worker stops at the first empty or failed pickup. A job left behind in that way would
        // show in the count below.
        if (!job || !*job) co_return;
        // One thread runs the io_context and the workers interleave only at co_await, so the
        // vector needs no lock.
        claimed.push_back((*job)->id);
      }
    }, asio::detached);
  }
  // The enqueues above have already run this io_context and left it stopped. Without the restart
  // run() would return at once and no worker would start.
  f.io.restart();
  f.io.run();
  std::set<db::Uuid> distinct(claimed.begin(), claimed.end());
  EXPECT_EQ(claimed.size(), static_cast<std::size_t>(kJobs));
  // Together the two sizes prove both halves: 30 claims mean that no job was missed, and 30
  // distinct ids that none was claimed twice.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kJobs));
  EXPECT_EQ(db.scalar("SELECT max(attempts) FROM jobs"), "1");
}

TEST(JobsRepositoryPg, UnreadableCarrierIsIgnoredWithAWarning) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  log::ScopedCapture capture("warn");
  Fixture f(db);
  JobsRepository jobs(f.pool, queue_config());
  // The payload is an empty object because this pickup returns raw JSON, which leaves the carrier
  // as the one thing that cannot be read.
  ASSERT_TRUE(f.run(jobs.enqueue_job(json::object(), std::nullopt)));
  db.exec("UPDATE jobs SET trace_context = '{\"traceparent\": 5}'");
  auto job = f.run(jobs.pickup_job("w"));
  ASSERT_TRUE(job && *job);
  // The job is still delivered, as a broken trace header must not keep the work from being done.
  EXPECT_EQ((*job)->trace_carrier, std::nullopt);
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "ignoring an unparseable trace carrier on pickup; starting a root trace");
  EXPECT_EQ(records[0].target, "server::repositories::jobs");
}

// A pickup cut short while its select waits (the server stopping) ends quietly; a select that
// fails on its own still warns.
TEST(JobsRepositoryPg, APickupCancelledMidSelectIsNoFailure) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  Fixture f(db);
  JobsRepository jobs(f.pool, queue_config());
  ASSERT_TRUE(f.run(jobs.enqueue_job(json::object(), std::nullopt)));
  // The lock lasts as long as its transaction, so the connection has to stay open. ACCESS
  // EXCLUSIVE is the mode that also blocks a plain SELECT, which leaves the pickup waiting.
  pg_test::HeldConnection lock(db.config());
  lock.exec("BEGIN; LOCK TABLE jobs IN ACCESS EXCLUSIVE MODE");
  log::ScopedCapture capture("warn");
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(f.io, [&]() -> asio::awaitable<void> { (void)co_await jobs.pickup_job("w"); }(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  // Asks the server itself whether a session of this database waits for a lock. The query does not
  // touch the jobs table, so the lock does not hold it up.
  const std::string waiting =
      "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()";
  // Gives the pickup up to 1,000 turns of 10 ms, about ten seconds, to reach the lock. A
  // cancellation sent before the select was waiting would test a different moment.
  for (int i = 0; i < 1000 && db.scalar(waiting) != "1"; ++i) {
    f.io.restart();
    f.io.run_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(db.scalar(waiting), "1");
  cancel.emit(asio::cancellation_type::terminal);
  f.io.restart();
  while (!ended) f.io.run_one();
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(capture.sink().records().empty()) << capture.sink().messages().front();
  capture.sink().clear();
  // Releases the table. The rename below needs a lock of its own and would otherwise wait for this
  // transaction.
  lock.exec("ROLLBACK");

  db.exec("ALTER TABLE jobs RENAME TO jobs_gone");
  auto none = f.run(jobs.pickup_job("w"));
  // Put back before the assertions, which may leave the test early.
  db.exec("ALTER TABLE jobs_gone RENAME TO jobs");
  ASSERT_TRUE(none);
  // A failed select is reported as success without a job, so a worker sees an idle queue and the
  // warning is the only trace of the problem.
  EXPECT_FALSE(*none);
  const auto messages = capture.sink().messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("Job pickup select failed; treating as no job: ")) << messages[0];
}

TEST(ModerationFailurePg, RecordsUnderThePayloadJobIdOrExplainsWhyNot) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  Fixture f(db);
  const json payload{{"job_id", kChess}, {"title", "t"}};
  auto ok = f.run(persist_moderation_failure_json(*f.pool, kChess, payload, "Flow exhausted retries: x"));
  ASSERT_TRUE(ok);
  // On success the reason comes back unchanged, so the caller can pass it on.
  EXPECT_EQ(*ok, "Flow exhausted retries: x");
  EXPECT_EQ(db.scalar("SELECT job_id::text || ' ' || reason || ' ' || (payload->>'title') FROM "
                      "moderation_failed_offers"),
            std::string(kChess) + " Flow exhausted retries: x t");

  // The payload cannot be written as JSON, yet the failure is still recorded with a null in its
  // place: losing the payload is preferred to losing the record.
  auto unwritable = f.run(persist_moderation_failure(*f.pool, kGo, StrictPayload{"\xff"}, "r"));
  ASSERT_TRUE(unwritable);
  EXPECT_EQ(db.scalar(fmt::format("SELECT payload::text FROM moderation_failed_offers WHERE job_id = '{}'", kGo)),
            "null");
  // Leaves one row, so that the count below shows whether the rejected id added another.
  db.exec(fmt::format("DELETE FROM moderation_failed_offers WHERE job_id = '{}'", kGo));

  // The payload still carries a valid "job_id", but the id passed as an argument is the one that
  // is parsed, so the call fails.
  auto bad = f.run(persist_moderation_failure_json(*f.pool, "not-a-uuid", payload, "r"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to persist flow failure to moderation_failed for job not-a-uuid: "
                                      "UUID parse error: "))
      << bad.error();
  EXPECT_EQ(db.scalar("SELECT count(*) FROM moderation_failed_offers"), "1");

  auto cfg = db.config();
  cfg.port = 1;  // nothing listens there
  asio::io_context io;
  // A separate pool on its own io_context, so the dead connection does not disturb the fixture.
  // The differing error prefix shows that the call failed at getting a connection and not at the
  // insert.
  auto dead = db::Pool::create(io.get_executor(), db::postgres_config(cfg), std::nullopt, 1);
  auto no_conn = pg_test::block_on(io, persist_moderation_failure_json(*dead, kChess, payload, "r"));
  ASSERT_FALSE(no_conn);
  EXPECT_TRUE(no_conn.error().starts_with("Failed to get DB connection for failure persistence: ")) << no_conn.error();
}

}  // namespace
