/*
 * Pins the fixed display texts, the cause chain and the debug form of repository errors. Each test
 * builds errors through the factories or the implicit conversion from a variant, then reads them
 * through the common error interface.
 */
#include "src/repositories/repository_error.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zv::repo;

TEST(RepositoryError, DisplayTextsOfEveryVariantKind) {
  const auto row_count = HobbyRepositoryError::database(zv::db::DbError::row_count());
  EXPECT_EQ(row_count.display(), "Database error: query returned an unexpected number of rows");

  // A message variant holds text only, so there is no cause to follow.
  const JobsRepositoryError jobs = variant::SerializationMessage{"Failed to serialize job payload: bad", Loc::current()};
  EXPECT_EQ(jobs.display(), "Serialization error: Failed to serialize job payload: bad");
  EXPECT_EQ(jobs.cause(), nullptr);

  const UserHobbyTagRepositoryError tag =
      variant::InvalidUserHobbyTag{"tag a does not belong to hobby b and language en", Loc::current()};
  EXPECT_EQ(tag.display(), "Invalid user hobby tag: tag a does not belong to hobby b and language en");

  const NonCommercialRepositoryError range = variant::H3ErrorInvalidCoordinateRange{Loc::current()};
  EXPECT_EQ(range.display(),
            "Invalid coordinates: latitude must be in [-90, 90], longitude must be in [-180, 180]");
  // DatabaseError is 0, H3ErrorInvalidLatLng 1, this one 2 and DatabasePoolError 3; reordering the
  // alias breaks this.
  EXPECT_EQ(range.value().index(), 2u);  // declaration order of that enum

  const ModerationFailedRepositoryError uuid =
      variant::UuidParseError{{text_error("Error", "invalid length"), Loc::current()}};
  EXPECT_EQ(uuid.display(), "UUID parse error: invalid length");
}

TEST(RepositoryError, PoolErrorKeepsTheConnectErrorAsItsCause) {
  const auto e = CountryRepositoryError::pool(
      zv::db::PoolError(zv::db::DbError(zv::db::DbError::Kind::Connect, "connection refused")));
  // ASSERT rather than EXPECT, since the next lines dereference these pointers. The first cause is
  // the PoolError, the second the DbError inside it.
  ASSERT_NE(e.cause(), nullptr);
  ASSERT_NE(e.cause()->cause(), nullptr);
  EXPECT_EQ(e.cause()->cause()->display(), "connection refused");
  EXPECT_TRUE(e.display().starts_with("Database pool error: "));
}

TEST(RepositoryError, DebugFormNamesTheVariantAndTheRaisingLine) {
  // The factory call must stay on the very next line: its defaulted location is taken at the call
  // site.
  const auto line = __LINE__ + 1;
  const auto e = AddOfferSessionRepositoryError::database(zv::db::DbError::row_count());
  const auto debug = e.debug();
  EXPECT_TRUE(debug.starts_with("DatabaseError { source: ")) << debug;
  EXPECT_NE(debug.find("line: " + std::to_string(line)), std::string::npos) << debug;
  EXPECT_EQ(e.location().line(), line);
}

}  // namespace
