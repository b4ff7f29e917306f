/*
 * Produces test files in the IP2Location BIN layout from lists of row starts and places.
 * sample_rows gives a small fixed table and random_set a large seeded one, both with rows
 * ascending from address 0, which build relies on. build sizes header, indexes and tables first,
 * fills the rows while a string pool appends texts to the end of the same buffer, and writes the
 * header last, when the final size is known. write then puts the bytes on disk.
 */
#include "lib/ip2location/test_db.hpp"

#include <arpa/inet.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <utility>

namespace zv::ip2location::test_db {

namespace {

constexpr std::size_t kHeaderSize = 64;
// One entry for each value of an address's upper 16 bits, two 32-bit row numbers each: 524288
// bytes.
constexpr std::size_t kIndexSize = 65536 * 8;

void put32(std::string& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

void put128(std::string& out, std::size_t at, unsigned __int128 value) {
  for (int i = 0; i < 16; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// Row containing value: the last row whose start is <= value.
template <typename Row, typename T>
std::uint32_t row_of(const std::vector<Row>& rows, T value) {
  std::size_t low = 0, high = rows.size();
  while (high - low > 1) {
    std::size_t mid = (low + high) / 2;
    if (rows[mid].from <= value) low = mid; else high = mid;
  }
  return static_cast<std::uint32_t>(low);
}

// Appends length-prefixed strings to the buffer that build fills and returns their offsets,
// counted from 0 unlike the table addresses. Equal texts share one entry.
class Strings {
 public:
  explicit Strings(std::string& out) : out_(out) {}
  std::uint32_t country(const Place& p) {
    auto key = std::pair(p.country_short, p.country_long);
    if (auto it = countries_.find(key); it != countries_.end()) return it->second;
    auto at = static_cast<std::uint32_t>(out_.size());
    std::string code = p.country_short.substr(0, 2);
    out_.push_back(static_cast<char>(code.size()));
    // The code takes two bytes whatever its length, so the long name starts at offset + 3 even for
    // '-', stored as 01 2d 20.
    code.resize(2, ' ');
    out_ += code;
    append(p.country_long);
    countries_.emplace(key, at);
    return at;
  }
  std::uint32_t text(const std::string& s) {
    if (auto it = texts_.find(s); it != texts_.end()) return it->second;
    auto at = static_cast<std::uint32_t>(out_.size());
    append(s);
    texts_.emplace(s, at);
    return at;
  }

 private:
  void append(const std::string& s) {
    std::string t = s.substr(0, 255);
    out_.push_back(static_cast<char>(t.size()));
    out_ += t;
  }
  std::string& out_;
  std::map<std::pair<std::string, std::string>, std::uint32_t> countries_;
  std::map<std::string, std::uint32_t> texts_;
};

// The count includes the start address: type 1 has start and country, type 3 adds region and city,
// type 5 adds the coordinates.
std::uint8_t column_count(std::uint8_t type) { return type >= 5 ? 6 : type >= 3 ? 4 : 2; }

}  // namespace

std::uint32_t v4(const char* text) {
  std::uint8_t b[4];
  if (::inet_pton(AF_INET, text, b) != 1) std::abort();
  // b[0] is widened to unsigned first, since 128 or more shifted by 24 would not fit an int.
  return std::uint32_t{b[0]} << 24 | b[1] << 16 | b[2] << 8 | b[3];
}

unsigned __int128 v6(const char* text) {
  std::uint8_t b[16];
  if (::inet_pton(AF_INET6, text, b) != 1) std::abort();
  unsigned __int128 value = 0;
  for (std::uint8_t x : b) value = (value << 8) | x;
  return value;
}

Rows sample_rows() {
  const Place gap;
  const Place us{"US", "United States of America", "California", "Mountain View", 37.405991f,
                 -122.078514f};
  const Place au{"AU", "Australia", "Queensland", "Brisbane", -27.467939f, 153.028091f};
  const Place de{"DE", "Germany", "-", "-", 51.0f, 9.0f};
  const Place br{"BR", "Brazil", "S\u00e3o Paulo", "S\u00e3o Paulo", -23.5475f, -46.63611f};
  const Place jp{"JP", "Japan", "Tokyo", "Tokyo", 35.689499f, 139.691711f};
  const Place ie{"IE", "Ireland", "Dublin", "Dublin", 53.34399f, -6.26719f};
  Rows rows;
  // A range ends where the next row starts, so each place is followed by a gap row. Tests patch
  // rows by number and check the file size, so order and texts are fixed: row 3 is 8.8.8.0.
  rows.v4 = {{0, gap},
             {v4("1.0.0.0"), au},
             {v4("1.0.1.0"), gap},
             {v4("8.8.8.0"), us},
             {v4("8.8.9.0"), gap},
             {v4("100.0.0.0"), de},
             {v4("100.0.1.0"), gap},
             {v4("177.0.0.0"), br},
             {v4("177.0.1.0"), gap}};
  rows.v6 = {{0, gap},
             {v6("2001:db8::"), jp},
             {v6("2001:db9::"), gap},
             {v6("2a00:1450::"), ie},
             {v6("2a00:1451::"), gap}};
  return rows;
}

RandomSet random_set(std::uint64_t seed, std::size_t v4_rows, std::size_t v6_rows,
                     std::size_t addresses) {
  std::mt19937_64 random(seed);
  std::vector<Place> places;
  for (int i = 0; i < 400; ++i) {
    const std::string code{static_cast<char>('A' + i % 26), static_cast<char>('A' + i / 26)};
    places.push_back({code, "Country " + code, "Region " + std::to_string(i),
                      "City " + std::to_string(i), static_cast<float>(i % 180) - 90.0f,
                      static_cast<float>(i % 360) - 180.0f});
  }
  auto place = [&](std::size_t i) { return i % 10 == 0 ? Place{} : places[i % places.size()]; };

  RandomSet set;
  // A set gives ascending starts without duplicates, and the initial 0 leaves no address before
  // the first row.
  std::set<std::uint32_t> v4_starts{0};
  while (v4_starts.size() < v4_rows) v4_starts.insert(static_cast<std::uint32_t>(random()));
  std::size_t i = 0;
  for (std::uint32_t from : v4_starts) set.rows.v4.push_back({from, place(i++)});
  if (v6_rows > 0) {
    std::set<unsigned __int128> v6_starts{0};
    while (v6_starts.size() < v6_rows) {
      unsigned __int128 value = (static_cast<unsigned __int128>(random()) << 64) | random();
      // The top four bits become 2, the same prefix the IPv6 test addresses get below, so those
      // fall among the rows and not all past the last one.
      v6_starts.insert((value >> 4) | (static_cast<unsigned __int128>(2) << 124));
    }
    for (unsigned __int128 from : v6_starts) set.rows.v6.push_back({from, place(i++)});
  }

  char text[INET6_ADDRSTRLEN];
  for (std::size_t n = 0; n < addresses; ++n) {
    // Out of ten addresses seven are plain IPv4, one is mapped and two are native IPv6.
    const std::size_t kind = n % 10;
    if (kind < 8) {
      std::uint32_t v4 = htonl(static_cast<std::uint32_t>(random()));
      ::inet_ntop(AF_INET, &v4, text, sizeof text);
      set.addresses.push_back(kind == 7 ? std::string("::ffff:") + text : text);
    } else {
      unsigned char v6[16];
      for (auto& b : v6) b = static_cast<unsigned char>(random());
      v6[0] = static_cast<unsigned char>(0x20 | (v6[0] & 0x0f));
      ::inet_ntop(AF_INET6, v6, text, sizeof text);
      set.addresses.push_back(text);
    }
  }
  return set;
}

std::string build(const Rows& input, const Options& options) {
  Rows rows = input;
  // The end row closes the last range and is counted in the header. IPv6 gets one only if it has
  // rows, so its count stays 0 otherwise.
  rows.v4.push_back({UINT32_MAX, Place{}});
  if (!rows.v6.empty()) rows.v6.push_back({~static_cast<unsigned __int128>(0), Place{}});

  const std::uint8_t columns = column_count(options.type);
  const std::size_t v4_row = 4u * columns;
  const std::size_t v6_row = 16u + 4u * (columns - 1);
  const bool with_v6 = !rows.v6.empty();

  std::size_t at = kHeaderSize;
  const std::size_t v4_index = options.index ? at : 0;
  if (options.index) at += kIndexSize;
  const std::size_t v6_index = options.index && with_v6 ? at : 0;
  if (v6_index) at += kIndexSize;
  const std::size_t v4_table = at;
  at += rows.v4.size() * v4_row;
  const std::size_t v6_table = at;
  at += rows.v6.size() * v6_row;

  std::string out(at, '\0');
  Strings strings(out);

  auto write_columns = [&](std::size_t row_at, const Place& p) {
    // The call runs before put32 and may reallocate out; put32 indexes the string afterwards, so
    // the write goes to the new buffer.
    put32(out, row_at, strings.country(p));
    if (columns >= 4) {
      put32(out, row_at + 4, strings.text(p.region));
      put32(out, row_at + 8, strings.text(p.city));
    }
    if (columns >= 6) {
      put32(out, row_at + 12, std::bit_cast<std::uint32_t>(p.latitude));
      put32(out, row_at + 16, std::bit_cast<std::uint32_t>(p.longitude));
    }
  };
  for (std::size_t i = 0; i < rows.v4.size(); ++i) {
    put32(out, v4_table + i * v4_row, rows.v4[i].from);
    write_columns(v4_table + i * v4_row + 4, rows.v4[i].place);
  }
  for (std::size_t i = 0; i < rows.v6.size(); ++i) {
    put128(out, v6_table + i * v6_row, rows.v6[i].from);
    write_columns(v6_table + i * v6_row + 16, rows.v6[i].place);
  }

  // Index entry k: rows holding the first and the last address with prefix k, capped at the
  // last real row.
  if (options.index) {
    const auto last4 = static_cast<std::uint32_t>(rows.v4.size() - 2);
    for (std::uint32_t k = 0; k < 65536; ++k) {
      std::uint32_t low = std::min(row_of(rows.v4, k << 16), last4);
      std::uint32_t high = std::min(row_of(rows.v4, (k << 16) | 0xffff), last4);
      put32(out, v4_index + 8 * k, low);
      put32(out, v4_index + 8 * k + 4, high);
    }
  }
  if (v6_index) {
    const auto last6 = static_cast<std::uint32_t>(rows.v6.size() - 2);
    const unsigned __int128 span = (static_cast<unsigned __int128>(1) << 112) - 1;
    for (std::uint32_t k = 0; k < 65536; ++k) {
      unsigned __int128 first = static_cast<unsigned __int128>(k) << 112;
      std::uint32_t low = std::min(row_of(rows.v6, first), last6);
      std::uint32_t high = std::min(row_of(rows.v6, first + span), last6);
      put32(out, v6_index + 8 * k, low);
      put32(out, v6_index + 8 * k + 4, high);
    }
  }

  out[0] = static_cast<char>(options.type);
  out[1] = static_cast<char>(columns);
  out[2] = static_cast<char>(options.year);
  out[3] = static_cast<char>(options.month);
  out[4] = static_cast<char>(options.day);
  put32(out, 5, static_cast<std::uint32_t>(rows.v4.size()));
  // Stored one-based: table offset 64 becomes 65.
  put32(out, 9, static_cast<std::uint32_t>(v4_table + 1));
  put32(out, 13, static_cast<std::uint32_t>(rows.v6.size()));
  // IPv4-only vendor files announce 1 (not 0) for the IPv6 table and index.
  put32(out, 17, with_v6 ? static_cast<std::uint32_t>(v6_table + 1) : 1);
  put32(out, 21, options.index ? static_cast<std::uint32_t>(v4_index + 1) : 0);
  put32(out, 25, v6_index ? static_cast<std::uint32_t>(v6_index + 1) : (options.index ? 1 : 0));
  out[29] = static_cast<char>(options.product_code);
  out[30] = 1;
  put32(out, 31, static_cast<std::uint32_t>(out.size()));
  return out;
}

bool write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing first flushes the buffer, so a failed flush shows in the result.
  file.close();
  return static_cast<bool>(file);
}

}  // namespace zv::ip2location::test_db
