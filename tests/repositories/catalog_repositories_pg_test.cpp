// Country, post-type, hobby-tag and offer repositories on a real PostgreSQL.

#include "src/repositories/catalog_repositories.hpp"
#include "tests/repositories/pg_fixture.hpp"
#include "tests/support/pg_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using namespace zv;
namespace asio = boost::asio;

// The ids are shared by seed() and the tests. kUser owns the listings that are searched for, and
// kOther is there to show that another user's listing stays out.
constexpr const char* kHobby = "11111111-1111-4111-8111-111111111111";
constexpr const char* kUser = "33333333-3333-4333-8333-333333333333";
constexpr const char* kOther = "44444444-4444-4444-8444-444444444444";
// The parse result is dereferenced unchecked, so the text must be a well-formed UUID.
db::Uuid uuid(const char* text) { return *db::Uuid::parse(text); }

using Fixture = repo_test::PgFixture;

// The English tag names come in near pairs: '1000 cotton' and 'snakeXcase' are what a search would
// also hit if % or _ in the fragment acted as a wildcard. The doubled backslash is C++ escaping;
// the stored name has one.
void seed(const pg_test::TestDatabase& db) {
  db.exec(fmt::format(
      "INSERT INTO hobby (id) VALUES ('{0}');"
      "INSERT INTO country (code) VALUES ('DE');"
      "INSERT INTO post_type (code) VALUES ('lesson');"
      "INSERT INTO post_type_translation VALUES ('lesson', 'en', 'Lesson'), ('lesson', 'de', 'Unterricht');"
      "INSERT INTO \"user\" (provider_user_id, last_log_in, display_name, notify_by_email, id) VALUES "
      "('p1', now(), 'A', false, '{1}'), ('p2', now(), 'B', false, '{2}');"
      "INSERT INTO u_hobby_tag (id, hobby_id, language_code, name) VALUES "
      "(gen_random_uuid(), '{0}', 'en', '100% Cotton'), (gen_random_uuid(), '{0}', 'en', '1000 cotton'),"
      "(gen_random_uuid(), '{0}', 'en', 'snake_case'), (gen_random_uuid(), '{0}', 'en', 'snakeXcase'),"
      "(gen_random_uuid(), '{0}', 'en', 'back\\slash'), (gen_random_uuid(), '{0}', 'de', '100% Baumwolle')",
      kHobby, kUser, kOther));
}

TEST(CatalogRepositoriesPg, CountriesAndPostTypes) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  seed(db);
  Fixture f(db);
  CountryRepository countries(f.pool);
  // The star unwraps the call's result and leaves an optional code. An unknown country is
  // therefore a success holding nullopt, not an error.
  EXPECT_EQ(*f.run(countries.get_country_by_code("DE")), "DE");
  EXPECT_EQ(*f.run(countries.get_country_by_code("FR")), std::nullopt);
  ASSERT_TRUE(f.run(countries.insert_country("FR")));
  EXPECT_EQ(*f.run(countries.get_country_by_code("FR")), "FR");
  // Same code as the insert above, so this one has to fail, and the failure arrives as an error
  // value rather than an exception.
  auto again = f.run(countries.insert_country("FR"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().display().starts_with("Database error: ")) << again.error().display();

  PostTypeRepository post_types(f.pool);
  EXPECT_EQ(*f.run(post_types.get_post_type_by_code("lesson")), "lesson");
  auto de = f.run(post_types.list_post_type_translations("de"));
  ASSERT_TRUE(de);
  // 'lesson' is seeded in English and German, so a single row shows that the language filter
  // works.
  ASSERT_EQ(de->size(), 1u);
  EXPECT_EQ((*de)[0].name, "Unterricht");
}

TEST(CatalogRepositoriesPg, TagSearchMatchesTheFragmentLiterally) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  seed(db);
  Fixture f(db);
  UserHobbyTagRepository tags(f.pool);
  // Returns the names in the order the repository gives them, so the comparisons below check order
  // as well as content.
  auto names = [&](std::string fragment) {
    auto rows = f.run(tags.search_user_hobby_tags_by_name(uuid(kHobby), "en", std::move(fragment)));
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.name);
    return out;
  };
  // As a raw LIKE pattern, "0% c" would also match "1000 cotton", since % could stand for the
  // zeros between.
  EXPECT_EQ(names("0% c"), std::vector<std::string>{"100% Cotton"});
  EXPECT_EQ(names("COTTON"), (std::vector<std::string>{"100% Cotton", "1000 cotton"}));
  // An unescaped _ matches any one character and would bring in "snakeXcase".
  EXPECT_EQ(names("e_c"), std::vector<std::string>{"snake_case"});
  // The fragment is k\s. Unescaped, LIKE would read \s as a plain s, look for "ks" and find
  // nothing.
  EXPECT_EQ(names("k\\s"), std::vector<std::string>{"back\\slash"});
}

TEST(CatalogRepositoriesPg, AChosenTagIsOneOfTheHobbysTagsInAnyLanguage) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  seed(db);
  constexpr const char* kOtherHobby = "55555555-5555-4555-8555-555555555555";
  db.exec(fmt::format("INSERT INTO hobby (id) VALUES ('{0}');"
                      "INSERT INTO u_hobby_tag (id, hobby_id, language_code, name) VALUES "
                      "(gen_random_uuid(), '{0}', 'en', 'Offside')",
                      kOtherHobby));
  // The seed lets the database generate tag ids, so they are looked up by name.
  const auto german = db.scalar("SELECT id FROM u_hobby_tag WHERE name = '100% Baumwolle'");
  const auto foreign = db.scalar("SELECT id FROM u_hobby_tag WHERE name = 'Offside'");
  Fixture f(db);
  // The checks inside are EXPECT_* because ASSERT_* expands to a plain return, which a coroutine
  // may not contain.
  f.run([&]() -> asio::awaitable<void> {
    auto conn = co_await f.pool->get();
    auto tx = co_await conn->begin();
    auto own = co_await UserHobbyTagRepository::existing_tag_for(*tx, uuid(german.c_str()), uuid(kHobby));
    EXPECT_TRUE(own && *own && (*own)->language_code == "de");
    for (const auto& id : {foreign, std::string(kUser)}) {  // another hobby's tag, no tag at all
      // Both cases give a successful result with an empty optional, so a caller can't tell a
      // foreign tag from an unknown id.
      auto none = co_await UserHobbyTagRepository::existing_tag_for(*tx, uuid(id.c_str()), uuid(kHobby));
      EXPECT_TRUE(none && !*none) << id;
    }
  }());
}

TEST(CatalogRepositoriesPg, RootListingSearchAndDuplicateInsert) {
  ZV_TEST_DATABASE_OR_SKIP(db);
  seed(db);
  Fixture f(db);
  // Only id, owner, title and parent vary; the other fields are fixed, and the index list {1, 2}
  // is read back further down.
  auto listing = [](const char* id, const char* user, std::string title, std::optional<db::Uuid> parent) {
    return NewListing{uuid(id),     uuid(kHobby), uuid(user), "DE",      std::move(title), "text", "img.webp", "en",
                      52.5,         13.4,         {1, 2},     std::nullopt, "Berlin",      "lesson", parent};
  };
  const char* a = "a0000000-0000-4000-8000-000000000001";
  const char* b = "a0000000-0000-4000-8000-000000000002";
  const char* c = "a0000000-0000-4000-8000-000000000003";
  const char* d = "a0000000-0000-4000-8000-000000000004";
  f.run([&]() -> asio::awaitable<void> {
    auto conn = co_await f.pool->get();
    auto tx = co_await conn->begin();
    // a and b are root listings of kUser, c is a child of a, and d belongs to kOther. a goes in
    // before c, which names it as parent. Elements of a braced list are const, so l is a copy that
    // can be moved from.
    for (auto l : {listing(a, kUser, "Chess 50% off", std::nullopt), listing(b, kUser, "Chess club", std::nullopt),
                   listing(c, kUser, "Chess 50% off, part 2", uuid(a)),
                   listing(d, kOther, "Chess 50% off", std::nullopt)}) {
      EXPECT_TRUE(co_await ListingRepository::insert_listing(*tx, std::move(l)));
    }
    // The searches below run outside this transaction and would not see uncommitted rows.
    EXPECT_TRUE(co_await tx->commit());
  }());
  // PostgreSQL's now() keeps one value throughout a transaction, so rows stamped with it together
  // would tie. Moving a back a day puts b clearly first.
  db.exec(fmt::format("UPDATE noncommercial_listing SET added = now() - interval '1 day' WHERE id = '{}'", a));
  ListingRepository listings(f.pool);
  auto found = f.run(listings.search_root_listings(uuid(kUser), "chess"));
  ASSERT_TRUE(found);
  // These are a and b, matched regardless of case; c is left out for having a parent and d for its
  // owner.
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].name, "Chess club");  // newest first
  auto literal = f.run(listings.search_root_listings(uuid(kUser), "50%"));
  ASSERT_TRUE(literal);
  // Only a remains: b has no "50%" in its title, and c and d contain it but are filtered out as
  // before.
  ASSERT_EQ(literal->size(), 1u);
  // Lookup by id is not limited to root listings, so the child c is found and its parent and index
  // list can be checked.
  auto row = f.run(listings.get_listing_by_id(uuid(c)));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->parent_listing_id, uuid(a));
  EXPECT_EQ((*row)->h3_indexes, (std::vector<std::int64_t>{1, 2}));

  f.run([&]() -> asio::awaitable<void> {
    auto conn = co_await f.pool->get();
    auto tx = co_await conn->begin();
    // Reuses the committed id of a. PostgreSQL refuses further statements in a transaction after
    // an error, so nothing follows and there is no commit.
    auto dup = co_await ListingRepository::insert_listing(*tx, listing(a, kUser, "again", std::nullopt));
    EXPECT_FALSE(dup);
    if (!dup) {
      // get() yields a null pointer when the error holds another alternative, and EXPECT_NE does
      // not stop the test, hence the second check before source is read.
      const auto* err = dup.error().get<repo::variant::DatabaseError>();
      EXPECT_NE(err, nullptr);
      if (err) EXPECT_TRUE(std::dynamic_pointer_cast<const db::DbError>(err->source)->is_unique_violation());
    }
  }());
}

// Needs no database, as the check is a static function. Latitude comes first: 90.0 and -180.0 lie
// exactly on the limits and pass, while 90.5 and -180.01 each break one limit with the other value
// in range.
TEST(CatalogRepositories, CoordinateRangeIsInclusive) {
  EXPECT_TRUE(ListingRepository::check_coordinate_range(90.0, -180.0));
  auto beyond = ListingRepository::check_coordinate_range(90.5, 0);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().display(),
            "Invalid coordinates: latitude must be in [-90, 90], longitude must be in [-180, 180]");
  EXPECT_FALSE(ListingRepository::check_coordinate_range(0, -180.01));
}

}  // namespace
