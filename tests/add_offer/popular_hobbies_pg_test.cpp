// The popular hobbies' sample on a real PostgreSQL: its size whatever the language holds, which
// names it holds, and that it is read through an index.

#include "src/add_offer/popular_hobbies.hpp"
#include "src/queries/queries.hpp"
#include "tests/support/pg_test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace zv::add_offer {
namespace {

namespace asio = boost::asio;

db::Uuid key(const char* text) { return *db::Uuid::parse(text); }

// 30 names of "xx" on 25 hobbies (five of them with two names), 10 of "yy".
void seed(const pg_test::TestDatabase& db) {
  db.exec(
      "INSERT INTO hobby (id) SELECT md5('h' || i)::uuid FROM generate_series(1, 25) i;"
      "INSERT INTO hobby_translation (hobby_id, language_code, name) "
      "SELECT md5('h' || i)::uuid, 'xx', 'Name ' || i FROM generate_series(1, 25) i;"
      "INSERT INTO hobby_translation (hobby_id, language_code, name) "
      "SELECT md5('h' || i)::uuid, 'xx', 'Other name ' || i FROM generate_series(1, 5) i;"
      "INSERT INTO hobby_translation (hobby_id, language_code, name) "
      "SELECT md5('h' || i)::uuid, 'yy', 'Nom ' || i FROM generate_series(1, 10) i");
}

TEST(PopularHobbySamplePg, HoldsMinOfSizeAndAllNamesEachOnceFromTheKeyOnAndRoundToTheStart) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  seed(db);
  // The language's names in hobby id order, as the sample walks them.
  std::vector<std::pair<db::Uuid, std::string>> in_order;
  for (const auto& r : db.query("SELECT hobby_id, name FROM hobby_translation WHERE language_code = 'xx'"))
    in_order.emplace_back(key(r[0]->c_str()), *r[1]);
  std::sort(in_order.begin(), in_order.end());
  const db::Uuid middle = in_order[13].first, last = in_order.back().first;

  db::Uuid beyond_all;
  beyond_all.bytes.fill(0xff);
  struct Case {
    db::Uuid from;
    std::size_t size;
    std::size_t expected;
  };
  const Case cases[] = {
      {db::Uuid{}, 10, 10},   // from the first id
      {middle, 10, 10},       // from the middle, within the language
      {middle, 20, 20},       // past the last id and on from the first
      {last, 3, 3},           // the last hobby's names, then the first
      {middle, 30, 30},       // exactly all
      {middle, 2000, 30},     // more than the language holds: each name once
      {beyond_all, 4, 4},     // after every id: from the first
  };
  asio::io_context io;
  auto pool = db::Pool::create(io.get_executor(), db::postgres_config(db.config()), std::nullopt, 1);
  const HobbyTranslationRepository repository(pool);
  for (const auto& c : cases) {
    const std::string label = fmt::format("from {} size {}", c.from.to_string(), c.size);
    auto sample = pg_test::block_on(io, repository.sample_hobby_translations("xx", c.from, c.size));
    ASSERT_TRUE(sample.has_value()) << label << sample.error().display();
    ASSERT_EQ(sample->size(), c.expected) << label;
    // The names from the first id at or after `from`, going round.
    const auto start = std::lower_bound(in_order.begin(), in_order.end(), std::pair{c.from, std::string()});
    std::set<std::string> expected, got;
    for (std::size_t i = 0; i < c.expected; ++i) {
      const auto at = static_cast<std::size_t>(start - in_order.begin() + i) % in_order.size();
      expected.insert(in_order[at].second);
    }
    for (const auto& row : *sample) {
      EXPECT_EQ(row.language_code, "xx") << label;
      got.insert(row.name);
    }
    EXPECT_EQ(got.size(), sample->size()) << label;  // each name once
    // Ties on the hobby where the sample stops may give either of its names.
    std::vector<std::string> missing;
    std::set_difference(expected.begin(), expected.end(), got.begin(), got.end(), std::back_inserter(missing));
    EXPECT_LE(missing.size(), 1u) << label << " " << fmt::format("{}", fmt::join(missing, ", "));
  }
}

// On a grown catalogue the sample's statement reads a range of the (language_code, hobby_id)
// index: no scan of the table and no sort of the language.
TEST(PopularHobbySamplePg, IsARangeOfAnIndexOnAGrownCatalogue) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  db.exec(
      "INSERT INTO hobby (id) SELECT md5('h' || i)::uuid FROM generate_series(1, 20000) i;"
      "INSERT INTO hobby_translation (hobby_id, language_code, name) "
      "SELECT md5('h' || i)::uuid, l, l || ' hobby ' || i FROM generate_series(1, 20000) i, "
      "unnest(ARRAY['en', 'es', 'pt', 'ru', 'uk']) l;"
      "ANALYZE hobby_translation");
  pg_test::HeldConnection conn(db.config());
  conn.exec("PREPARE sample (text, uuid, int8) AS " + std::string(queries::kHobbyTranslationsFromHobbyId));
  for (const char* from : {"00000000-0000-0000-0000-000000000000", "7fffffff-ffff-4fff-bfff-ffffffffffff"}) {
    for (int i = 0; i < 8; ++i) conn.exec(fmt::format("EXECUTE sample('en', '{}', {})", from, kPopularHobbySample));
    const auto plan =
        conn.scalar(fmt::format("EXPLAIN (FORMAT JSON) EXECUTE sample('en', '{}', {})", from, kPopularHobbySample));
    EXPECT_NE(plan.find("\"Index Name\": \"hobby_translation_language_hobby\""), std::string::npos) << from << plan;
    EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << from << plan;
    EXPECT_EQ(plan.find("Sort"), std::string::npos) << from << plan;
  }
}

}  // namespace
}  // namespace zv::add_offer
