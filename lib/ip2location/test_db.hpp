#pragma once
// Writes small IP2Location BIN files for tests, benchmarks and the local run, in the vendor's
// layout (header, IPv4 index, IPv6 index, IPv4 rows, IPv6 rows, strings).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zv::ip2location::test_db {

struct Place {
  std::string country_short = "-";
  std::string country_long = "-";
  std::string region = "-";
  std::string city = "-";
  float latitude = 0;
  float longitude = 0;
};

// Row i covers [from(i), from(i+1)); the first row must start at 0. The sentinel row is added
// by the writer.
struct V4Row {
  std::uint32_t from;
  Place place;
};
struct V6Row {
  unsigned __int128 from;
  Place place;
};

struct Options {
  bool index = true;           // vendor files carry both 65 536-entry index tables
  std::uint8_t type = 5;       // 1 (country), 3 (+ region, city) or 5 (+ latitude, longitude)
  std::uint8_t year = 24;
  std::uint8_t month = 12;
  std::uint8_t day = 1;
  std::uint8_t product_code = 1;
};

struct Rows {
  std::vector<V4Row> v4;
  std::vector<V6Row> v6;  // empty: an IPv4-only file
};

// Parses an address literal into the row start value; aborts on a bad literal (fixture input).
std::uint32_t v4(const char* text);
unsigned __int128 v6(const char* text);

// The rows tests and the local run share: US, AU, DE (no region/city), BR (UTF-8), JP, IE and
// "-" gaps between them.
Rows sample_rows();

// Many rows over the whole address space from a fixed seed: every tenth row a "-" gap, the
// others drawn from 400 places; IPv6 rows mostly in 2000::/4. Addresses to ask come with it:
// IPv4, IPv4-mapped and IPv6 in the tables' ranges.
struct RandomSet {
  Rows rows;
  std::vector<std::string> addresses;
};
RandomSet random_set(std::uint64_t seed, std::size_t v4_rows, std::size_t v6_rows,
                     std::size_t addresses);

std::string build(const Rows& rows, const Options& options = {});
// Writes the file; returns false when it cannot be written.
bool write(const std::filesystem::path& path, const std::string& bytes);

}  // namespace zv::ip2location::test_db
