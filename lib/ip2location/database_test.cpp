/*
 * Tests the reader on files that test_db builds, so the expected answers are known in advance. A
 * test builds the bytes, damages a copy where it needs to, writes them into a TempDir, opens a
 * Database and looks addresses up. expect_record tells a missing record from a gap row, which is a
 * record with placeholder values. The damage tests patch fixed byte positions and so depend on the
 * row order and layout that test_db produces.
 */
#include "lib/ip2location/database.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lib/ip2location/test_db.hpp"

namespace zv::ip2location {
namespace {

namespace db = test_db;
namespace fs = std::filesystem;

// Declare it before the Database that opens a file in it: locals are destroyed in reverse order,
// so the directory is removed last.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "ip2location-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  // Reusing a name overwrites the earlier file, so two databases open at once need different
  // names. A failed write is only an EXPECT, since ASSERT macros return without a value and this
  // method returns a path.
  fs::path file(const std::string& bytes, const std::string& name = "db.bin") const {
    fs::path p = path_ / name;
    EXPECT_TRUE(db::write(p, bytes));
    return p;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Little-endian and in place: put32(b, 5, 1000) stores e8 03 00 00 at bytes 5 to 8. The bytes must
// already exist, since nothing grows the string.
void put32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}
// A copy of bytes with one change applied.
template <typename Change>
std::string changed(std::string bytes, Change change) {
  change(bytes);
  return bytes;
}
std::uint32_t get32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

struct Expected {
  const char* address;
  std::optional<db::Place> place;  // none: no record at all
};

// These repeat the places of sample_rows value for value; changing one side alone breaks the exact
// float comparison as well as the texts.
const db::Place kUs{"US", "United States of America", "California", "Mountain View", 37.405991f,
                    -122.078514f};
const db::Place kAu{"AU", "Australia", "Queensland", "Brisbane", -27.467939f, 153.028091f};
const db::Place kDe{"DE", "Germany", "-", "-", 51.0f, 9.0f};
const db::Place kBr{"BR", "Brazil", "S\u00e3o Paulo", "S\u00e3o Paulo", -23.5475f, -46.63611f};
const db::Place kJp{"JP", "Japan", "Tokyo", "Tokyo", 35.689499f, 139.691711f};
const db::Place kIe{"IE", "Ireland", "Dublin", "Dublin", 53.34399f, -6.26719f};
const db::Place kGap{};

void expect_record(const Database& database, const Expected& c) {
  SCOPED_TRACE(c.address);
  auto record = database.lookup(std::string_view(c.address));
  if (!c.place) {
    EXPECT_FALSE(record.has_value());
    return;
  }
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->country_short, c.place->country_short);
  EXPECT_EQ(record->country_long, c.place->country_long);
  // Comparing whole optionals makes an absent column a plain failure instead of an invalid
  // dereference.
  EXPECT_EQ(record->region, std::optional<std::string_view>(c.place->region));
  EXPECT_EQ(record->city, std::optional<std::string_view>(c.place->city));
  EXPECT_EQ(record->latitude, std::optional<float>(c.place->latitude));
  EXPECT_EQ(record->longitude, std::optional<float>(c.place->longitude));
}

const std::vector<Expected> kDualStackCases = {
    {"8.8.8.8", kUs},
    {"8.8.8.0", kUs},
    {"1.0.0.1", kAu},
    {"1.0.0.255", kAu},
    {"1.0.1.0", kGap},
    {"100.0.0.5", kDe},
    {"177.0.0.1", kBr},
    {"10.0.0.1", kGap},
    {"0.0.0.0", kGap},
    {"255.255.255.255", kGap},
    {"::ffff:8.8.8.8", kUs},
    {"::ffff:808:808", kUs},
    {"2002:0808:0808::", kUs},
    {"2001:0000:4136:e378:8000:63bf:f7f7:f7f7", kUs},
    {"2001:db8::1", kJp},
    {"2001:DB8::1", kJp},
    {"2a00:1450:4001:81b::200e", kIe},
    {"::1", kGap},
    {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", kGap},
    {"fe80::1%lo", std::nullopt},
    {"8.8.8.8:80", std::nullopt},
};

struct Variant {
  const char* name;
  db::Options options;
};

void PrintTo(const Variant& variant, std::ostream* out) { *out << variant.name; }

class SampleLookup : public testing::TestWithParam<Variant> {};

// Both layouts must give the same answers: the index may narrow the search but not change its
// result.
TEST_P(SampleLookup, AnswersEveryRowOfTheSampleTable) {
  TempDir dir;
  auto database = Database::open(dir.file(db::build(db::sample_rows(), GetParam().options)));
  ASSERT_TRUE(database.has_value()) << database.error().debug();
  EXPECT_TRUE(database->has_v6());
  for (const auto& c : kDualStackCases) expect_record(*database, c);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SampleLookup,
                         testing::Values(Variant{"indexed", {.index = true}},
                                         Variant{"unindexed", {.index = false}}),
                         [](const auto& info) { return std::string(info.param.name); });

// build announces address 1 for the absent IPv6 table, so the zero row count is what marks it as
// absent. Native IPv6, even ::1, then has no record, although ::1 hits a gap row in the dual-stack
// file.
TEST(Ip2Location, Ipv4OnlyFileAnswersMappedFormsButNoNativeIpv6) {
  for (bool index : {true, false}) {
    SCOPED_TRACE(index);
    db::Rows rows = db::sample_rows();
    rows.v6.clear();
    TempDir dir;
    auto database = Database::open(dir.file(db::build(rows, {.index = index})));
    ASSERT_TRUE(database.has_value()) << database.error().debug();
    EXPECT_FALSE(database->has_v6());
    for (const Expected& c : std::vector<Expected>{{"8.8.8.8", kUs},
                                                   {"::ffff:8.8.8.8", kUs},
                                                   {"2002:0808:0808::", kUs},
                                                   {"2001:db8::1", std::nullopt},
                                                   {"::1", std::nullopt}})
      expect_record(*database, c);
  }
}

// The layout in numbers: a 64-byte header, 10 IPv4 rows of 24 bytes up to 304, then 6 IPv6 rows of
// 36 bytes up to 520, where the strings begin. Table addresses are stored one-based, hence 0x41 =
// 65 and 0x131 = 305, and both counts include the end row. Bytes 31 to 34 hold the file size,
// 0x2a6 = 678.
TEST(Ip2Location, UnindexedSampleHasTheVendorLayout) {
  const std::string bytes = db::build(db::sample_rows(), {.index = false});
  const std::vector<std::uint8_t> header = {
      0x05, 0x06, 0x18, 0x0c, 0x01, 0x0a, 0x00, 0x00, 0x00, 0x41, 0x00, 0x00, 0x00,
      0x06, 0x00, 0x00, 0x00, 0x31, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x01, 0x01, 0xa6, 0x02, 0x00, 0x00};
  ASSERT_EQ(bytes.size(), 678u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 35), header);
  EXPECT_EQ(bytes.substr(35, 29), std::string(29, '\0'));
  // The first strings belong to the gap row: code length 1, '-' padded with a space, long name
  // '-', then '-' as region. The city is the same text and reuses that offset.
  EXPECT_EQ(bytes.substr(520, 7), std::string("\x01-\x20\x01-\x01-", 7));
}

// Type 3 rows stop at the city, type 1 rows at the country. The IPv6 lookup in the type 1 file
// also checks the shorter row, 16 + 4 = 20 bytes.
TEST(Ip2Location, ColumnsFollowTheDatabaseType) {
  TempDir dir;
  auto db3 = Database::open(dir.file(db::build(db::sample_rows(), {.type = 3}), "db3.bin"));
  auto db1 = Database::open(dir.file(db::build(db::sample_rows(), {.type = 1}), "db1.bin"));
  ASSERT_TRUE(db3.has_value() && db1.has_value());
  auto r3 = db3->lookup(std::string_view("8.8.8.8"));
  ASSERT_TRUE(r3.has_value());
  EXPECT_EQ(r3->city, std::optional<std::string_view>("Mountain View"));
  EXPECT_FALSE(r3->latitude.has_value());
  EXPECT_FALSE(r3->longitude.has_value());
  auto r1 = db1->lookup(std::string_view("2001:db8::1"));
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(r1->country_long, "Japan");
  EXPECT_FALSE(r1->region.has_value());
  EXPECT_FALSE(r1->latitude.has_value());
}

TEST(Ip2Location, ParsesOnlyOneWholeAddressLiteral) {
  struct Case {
    const char* text;
    bool valid;
    bool v6;
  };
  for (const Case& c : std::vector<Case>{{"8.8.8.8", true, false},
                                         {"::ffff:8.8.8.8", true, true},
                                         {"2001:DB8::1", true, true},
                                         {"01.2.3.4", false, false},
                                         {"1.2.3", false, false},
                                         {" 1.2.3.4", false, false},
                                         {"1.2.3.4 ", false, false},
                                         {"1.2.3.4:80", false, false},
                                         {"8.8.8.8,1.1.1.1", false, false},
                                         {"[::1]", false, false},
                                         {"fe80::1%lo", false, false},
                                         {"fe80::1%1", false, false},
                                         {"", false, false},
                                         {"localhost", false, false}}) {
    SCOPED_TRACE(c.text);
    auto address = parse_address(c.text);
    ASSERT_EQ(address.has_value(), c.valid);
    if (address) {
      EXPECT_EQ(address->is_v6, c.v6);
    }
  }
  // A NUL inside the text must not cut it short.
  EXPECT_FALSE(parse_address(std::string_view("8.8.8.8\0junk", 12)).has_value());
}

TEST(Ip2Location, OpenRefusesMissingAndMalformedFiles) {
  TempDir dir;
  const std::string good = db::build(db::sample_rows(), {.index = false});
  auto with = [&](auto change) { return changed(good, change); };
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: the path does not exist
    OpenError::Kind kind;
  };
  // The numbers refer to the unindexed 678-byte file. 1000 IPv4 rows would need 24000 bytes, 100
  // IPv6 rows 3600, and a cut at 400 falls inside the IPv6 rows at 304 to 520. An index address of
  // 65 points right behind the header, where 524288 bytes of index cannot fit.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, OpenError::Kind::not_found},
      {"empty", std::string(), OpenError::Kind::invalid_format},
      {"63 bytes", good.substr(0, 63), OpenError::Kind::invalid_format},
      {"zip", with([](std::string& b) { b.replace(0, 4, "PK\x03\x04"); }),
       OpenError::Kind::invalid_format},
      {"year 24, product 0", with([](std::string& b) { b[29] = 0; }),
       OpenError::Kind::invalid_format},
      {"type 0", with([](std::string& b) { b[0] = 0; }), OpenError::Kind::invalid_format},
      {"type 27", with([](std::string& b) { b[0] = 27; }), OpenError::Kind::invalid_format},
      {"too few columns for DB5", with([](std::string& b) { b[1] = 5; }),
       OpenError::Kind::invalid_format},
      {"only the sentinel row", with([](std::string& b) { put32(b, 5, 1); }),
       OpenError::Kind::invalid_format},
      {"IPv4 rows past the end", with([](std::string& b) { put32(b, 5, 1000); }),
       OpenError::Kind::invalid_format},
      {"IPv4 table address 0", with([](std::string& b) { put32(b, 9, 0); }),
       OpenError::Kind::invalid_format},
      {"IPv6 rows past the end", with([](std::string& b) { put32(b, 13, 100); }),
       OpenError::Kind::invalid_format},
      {"truncated inside the IPv6 rows", good.substr(0, 400), OpenError::Kind::invalid_format},
      {"IPv4 index past the end", with([](std::string& b) { put32(b, 21, 65); }),
       OpenError::Kind::invalid_format},
      {"IPv6 index past the end", with([](std::string& b) { put32(b, 25, 65); }),
       OpenError::Kind::invalid_format},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = c.bytes ? dir.file(*c.bytes) : dir.path() / "absent.bin";
    auto database = Database::open(path);
    ASSERT_FALSE(database.has_value());
    EXPECT_EQ(database.error().kind(), c.kind) << database.error().debug();
  }

  auto missing = Database::open(dir.path() / "absent.bin");
  EXPECT_EQ(missing.error().display(), "Error opening DB file: No such file or directory");
  auto directory = Database::open(dir.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().kind(), OpenError::Kind::io);

  // Product code 0 is refused above for year 24; with year 20 the same code must be accepted.
  auto old = Database::open(dir.file(with([](std::string& b) {
    b[2] = 20;
    b[29] = 0;
  })));
  EXPECT_TRUE(old.has_value()) << "files before 2021 carry product code 0";
}

TEST(Ip2Location, DamagedRowsAndIndexGiveNoRecord) {
  TempDir dir;
  const std::string good = db::build(db::sample_rows(), {.index = true});
  const std::size_t v4_table = get32(good, 9) - 1;
  const std::size_t v4_index = get32(good, 21) - 1;
  const std::size_t us_row = v4_table + 3 * 24;  // the 8.8.8.0 row
  auto with = [&](auto change) { return changed(good, change); };
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Within a 24-byte row the start is at 0, the country pointer at 4, region at 8 and city at 12.
  // String pointers are plain offsets, not one-based like the table addresses, so b.size() is the
  // first one outside the file.
  const std::vector<Case> cases = {
      {"country pointer past the end",
       with([&](std::string& b) { put32(b, us_row + 4, 0xfffffff0u); })},
      {"country pointer on the last byte",
       with([&](std::string& b) { put32(b, us_row + 4, static_cast<std::uint32_t>(b.size() - 1)); })},
      {"city pointer past the end",
       with([&](std::string& b) { put32(b, us_row + 12, static_cast<std::uint32_t>(b.size())); })},
      {"long name length runs past the end",
       with([&](std::string& b) {
         // A country entry whose long name claims 255 bytes but ends with the file. The pointer is
         // computed after the append, so it hits the new entry.
         b += std::string("\x02US\xff", 4);
         put32(b, us_row + 4, static_cast<std::uint32_t>(b.size() - 4));
       })},
      {"index entry beyond the table",
       with([&](std::string& b) {
         // An index entry is two row numbers, low then high, 8 bytes for each upper half of an
         // address. Entry 0x0808 serves 8.8.x.x and held 2 and 4.
         put32(b, v4_index + 8 * 0x0808, 4000000000u);
         put32(b, v4_index + 8 * 0x0808 + 4, 4100000000u);
       })},
      {"index entry low above high",
       with([&](std::string& b) {
         put32(b, v4_index + 8 * 0x0808, 5);
         put32(b, v4_index + 8 * 0x0808 + 4, 1);
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto database = Database::open(dir.file(c.bytes));
    ASSERT_TRUE(database.has_value()) << database.error().debug();
    expect_record(*database, {"8.8.8.8", std::nullopt});
    expect_record(*database, {"1.0.0.1", kAu});
  }
}

// The lookups have no expected answer; the test is that none of them crashes or, in a sanitizer
// build, reads out of bounds.
TEST(Ip2Location, SurvivesEveryTruncationAndRandomCorruption) {
  TempDir dir;
  const std::string good = db::build(db::sample_rows(), {.index = false});
  std::vector<std::string> damaged;
  for (std::size_t n = 0; n < good.size(); ++n) damaged.push_back(good.substr(0, n));
  std::mt19937 random(12345);
  for (int i = 0; i < 3000; ++i) {
    std::string bytes = good;
    for (int flips = 1 + i % 4; flips > 0; --flips)
      bytes[random() % bytes.size()] = static_cast<char>(random());
    damaged.push_back(std::move(bytes));
  }
  int opened = 0;
  for (const std::string& bytes : damaged) {
    // The Database of one round is destroyed before the next round truncates db.bin; reading a
    // mapped page beyond the end of a shortened file would raise SIGBUS.
    auto database = Database::open(dir.file(bytes));
    if (!database) continue;
    ++opened;
    for (const auto& c : kDualStackCases) (void)database->lookup(std::string_view(c.address));
  }
  // Without one opened file the lookups would never run and the test would prove nothing.
  EXPECT_GT(opened, 0);
}

}  // namespace
}  // namespace zv::ip2location
