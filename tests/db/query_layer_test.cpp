#include "src/db/pool.hpp"
#include "src/db/query.hpp"
#include "src/queries/queries.hpp"
#include "tests/support/pg_test_support.hpp"

#include <gtest/gtest.h>

namespace zv::db {
namespace {

namespace asio = boost::asio;
using queries::TextRow;

PoolPtr make_pool(asio::io_context& io, const pg_test::TestDatabase& db, std::size_t max_size = 4) {
  return Pool::create(io.get_executor(), postgres_config(db.config()), std::nullopt, max_size);
}

// Braced lists cannot appear inside a co_await expression with g++ 12: bind here.
BoundQuery<TextRow> text_query(QueryClient& c, std::string_view sql) { return BoundQuery<TextRow>(c, sql, {}); }
BoundQuery<TextRow> text_query(QueryClient& c, std::string_view sql, std::string_view p) {
  return BoundQuery<TextRow>(c, sql, {p});
}

struct TextPairRow {
  std::string a;
  std::optional<std::string> b;
  static TextPairRow read(RowReader& r) { return {r.text(0), r.opt_text(1)}; }
};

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

    auto none = co_await text_query(*conn, "SELECT code FROM country WHERE code = $1", "xx").one();
    EXPECT_FALSE(none.has_value());
    EXPECT_EQ(none.error().display(), std::string_view("query returned an unexpected number of rows"));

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
    std::vector<std::string> seen;
    for (;;) {
      auto item = co_await stream.next();
      if (!item) break;
      EXPECT_TRUE(item->has_value());
      if (*item) seen.push_back((*item)->value);
    }
    EXPECT_EQ(seen, expected_codes);
    EXPECT_EQ(conn->named_prepares(), 5u);
    auto again = co_await queries::get_country_by_code(*conn, "fr").opt();
    EXPECT_TRUE(again.has_value() && again->has_value());
    EXPECT_EQ(conn->named_prepares(), 5u);
  }());
}

}  // namespace
}  // namespace zv::db
