/*
 * Runs client location against small database files built from sample rows, so lookup and record
 * checks are tested together. The suite writes two files into a temporary directory before its
 * first test, one with coordinates and one without, and removes the directory after the last. The
 * wizard conversion needs no file and is tested apart from the fixture.
 */
#include "src/core/request_context/client_location.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/ip2location/test_db.hpp"

namespace zv::request_context {
namespace {

namespace db = ip2location::test_db;
namespace fs = std::filesystem;

// The sample file, written once for the suite.
class ClientLocationTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X's in place, so it needs a writable string, and returns a pointer into
    // it; dir_ takes its own copy of the text.
    std::string pattern = (fs::temp_directory_path() / "client-location-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    ASSERT_TRUE(db::write(dir_ / "db5.bin", db::build(db::sample_rows())));
    // The same rows in a layout that has no coordinates.
    ASSERT_TRUE(db::write(dir_ / "db3.bin", db::build(db::sample_rows(), {.type = 3})));
  }
  static void TearDownTestSuite() {
    fs::remove_all(dir_);
  }
  static ip2location::Database open(const char* name) {
    auto database = ip2location::Database::open(dir_ / name);
    EXPECT_TRUE(database.has_value());
    return std::move(*database);
  }
  // Static because the suite-level setup runs before any fixture object exists.
  static inline fs::path dir_;
};

TEST_F(ClientLocationTest, LocatesOnlyACountryWithCoordinates) {
  const auto database = open("db5.bin");
  const ClientPlace us{"US", "United States of America", "California", "Mountain View",
                       -122.078514f, 37.405991f};
  // Region and city are absent here, yet the place still counts as located: country and
  // coordinates are enough.
  const ClientPlace de{"DE", "Germany", std::nullopt, std::nullopt, 9.0f, 51.0f};
  const ClientPlace jp{"JP", "Japan", "Tokyo", "Tokyo", 139.691711f, 35.689499f};
  struct Case {
    const char* header;
    std::optional<ClientPlace> place;
  };
  // The header must be one address and nothing else. An IPv4-mapped IPv6 address finds the same
  // row as its IPv4 form, but a list, a leading space, a port or a zone suffix makes the result
  // empty; the first address of a list is not picked out.
  for (const Case& c : std::vector<Case>{{"8.8.8.8", us},
                                         {"::ffff:8.8.8.8", us},
                                         {"100.0.0.5", de},
                                         {"2001:db8::1", jp},
                                         {"10.0.0.1", std::nullopt},
                                         {"8.8.8.8, 1.1.1.1", std::nullopt},
                                         {"8.8.8.8,1.1.1.1", std::nullopt},
                                         {" 8.8.8.8", std::nullopt},
                                         {"8.8.8.8:443", std::nullopt},
                                         {"fe80::1%lo", std::nullopt},
                                         {"", std::nullopt}}) {
    SCOPED_TRACE(c.header);
    // An absent place compares equal to an empty ClientLocation, so one check serves both
    // outcomes.
    EXPECT_EQ(locate_client(database, c.header), ClientLocation{c.place});
  }
}

TEST_F(ClientLocationTest, FileWithoutCoordinatesLocatesNobody) {
  const auto database = open("db3.bin");
  // Shows that the address does have a record in this file, so the empty result below comes from
  // the missing coordinates and not from a failed lookup.
  ASSERT_TRUE(database.lookup(std::string_view("8.8.8.8")).has_value());
  EXPECT_FALSE(locate_client(database, "8.8.8.8").located());
}

TEST(ClientLocation, WizardLocationDropsTheShortCode) {
  // The absent city must stay absent and not turn into an empty string.
  const ClientPlace place{"ES", "Spain", "Madrid", std::nullopt, -3.7f, 40.4f};
  EXPECT_EQ(location_from_client_location(place),
            (page_url::Location{.country = "Spain",
                                .city = std::nullopt,
                                .region = "Madrid",
                                .coordinates = {.longitude = -3.7f, .latitude = 40.4f}}));
}

}  // namespace
}  // namespace zv::request_context
