/*
 * Looks up IP addresses in an IP2Location BIN file mapped read-only into memory. open() checks the
 * header and the bounds of the tables once, and the search relies on those checks when it reads
 * rows. A lookup turns the text into an address, picks the IPv4 or IPv6 table, finds the row by
 * binary search and follows the row's offsets to its strings. The strings returned are views into
 * the mapping, so they must not be used after the Database that owns it is gone.
 */
#include "lib/ip2location/database.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace zv::ip2location {

namespace {

constexpr std::size_t kHeaderSize = 64;
// One entry of 8 bytes for each value of an address's upper 16 bits: the first and the last row to
// search, 4 bytes each.
constexpr std::uint64_t kIndexSize = 65536 * 8;
constexpr std::string_view kFormatMessage =
    "Incorrect IP2Location BIN file format. Please make sure that you are using the latest "
    "IP2Location BIN file.";

// Assembled byte by byte, so it works at unaligned offsets and on hosts of either byte order. The
// bytes are widened first, as shifting a promoted int by 24 could overflow. Bytes 01 02 00 00 give
// 1 + 2·256 = 513.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

// Starts with the last byte, which is the most significant in little-endian order.
unsigned __int128 le128(const std::uint8_t* p) {
  unsigned __int128 value = 0;
  for (int i = 15; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

// Highest column position read for a type: country 2, region 3, city 4, latitude 5, longitude 6.
bool has_region_city(std::uint8_t type) { return type >= 3; }
// Type 7 is the gap in the upper range: it has region and city but no coordinates.
bool has_coordinates(std::uint8_t type) { return type == 5 || type == 6 || type >= 8; }
std::uint8_t highest_position(std::uint8_t type) {
  if (has_coordinates(type)) return 6;
  if (has_region_city(type)) return 4;
  return 2;
}

// Subtracts instead of adding, so a huge start or length cannot wrap around. With size 100 and
// start 90, a length of 10 fits and 11 does not.
bool range_fits(std::uint64_t start, std::uint64_t length, std::uint64_t size) {
  return start <= size && length <= size - start;
}

// Returns the first problem found, or an empty string for a usable header. The lookups do no
// bounds checks on rows or index entries, so whatever they assume about the tables has to be
// established here.
std::string check_header(const Header& h, std::uint64_t size) {
  // A ZIP archive begins with the letters "PK", which land in the type and column fields.
  if (h.type == 'P' && h.columns == 'K') return "a ZIP archive, not a BIN file";
  if (h.type < 1 || h.type > 26) return fmt::format("unknown database type {}", h.type);
  // Guarantees that each column read_record() reads for this type lies inside the row. It also
  // keeps columns at 2 or more, so columns - 1 below cannot wrap.
  if (h.columns < highest_position(h.type))
    return fmt::format("column count {} too small for type {}", h.columns, h.type);
  if (!(h.product_code == 1 || (h.product_code == 0 && h.year <= 20)))
    return fmt::format("product code {} with year {}", h.product_code, h.year);
  // The last row is a sentinel that only closes the range before it, so one real row needs a count
  // of two. find_row() subtracts 2 from the count and relies on this.
  if (h.v4_count < 2) return "IPv4 table without rows";
  // Addresses in the header count from 1, hence the - 1 and the separate test for 0. The product
  // is computed in 64 bits, where it cannot overflow.
  if (h.v4_address == 0 ||
      !range_fits(h.v4_address - 1, std::uint64_t{h.v4_count} * 4 * h.columns, size))
    return "IPv4 row table runs past the end of the file";
  // A count of 0 is accepted and means that the file has no IPv6 table; a count of 1 would be a
  // sentinel alone.
  if (h.v6_count == 1) return "IPv6 table without rows";
  // An IPv6 row starts with a 16-byte address where IPv4 has 4 bytes: with 6 columns that makes 36
  // bytes against 24.
  if (h.v6_count > 0 &&
      (h.v6_address == 0 ||
       !range_fits(h.v6_address - 1, std::uint64_t{h.v6_count} * (16 + 4 * (h.columns - 1)),
                   size)))
    return "IPv6 row table runs past the end of the file";
  // Index address 0 means there is no index, and the search then covers the whole table.
  if (h.v4_index_address != 0 && !range_fits(h.v4_index_address - 1, kIndexSize, size))
    return "IPv4 index runs past the end of the file";
  if (h.v6_count > 0 && h.v6_index_address != 0 &&
      !range_fits(h.v6_index_address - 1, kIndexSize, size))
    return "IPv6 index runs past the end of the file";
  return {};
}

// Reads up to byte 34, so the caller must have made sure of the file size. The 32-bit fields start
// at odd offsets, which le32() copes with.
Header parse_header(const std::uint8_t* p) {
  Header h;
  h.type = p[0];
  h.columns = p[1];
  h.year = p[2];
  h.month = p[3];
  h.day = p[4];
  h.v4_count = le32(p + 5);
  h.v4_address = le32(p + 9);
  h.v6_count = le32(p + 13);
  h.v6_address = le32(p + 17);
  h.v4_index_address = le32(p + 21);
  h.v6_index_address = le32(p + 25);
  h.product_code = p[29];
  h.product_type = p[30];
  h.file_size = le32(p + 31);
  return h;
}

// One row table as checked at open: `rows` counts the sentinel, `index` is 1-based or 0.
struct Table {
  const std::uint8_t* data;
  std::uint64_t start;
  std::uint64_t row_size;
  std::uint64_t rows;
  std::uint32_t index;
};

// Byte offset of the row whose range [from, next row's from) holds number. The index only
// narrows the search; an entry naming rows outside the table gives no row.
template <typename Number, typename Read>
std::optional<std::uint64_t> find_row(const Table& table, Number number, std::uint32_t prefix,
                                      Read read_from) {
  // The last row that has a successor, since each step also reads the row after mid. With 5 rows,
  // the candidates are 0 to 3 and row 4 is the sentinel.
  const std::uint64_t last = table.rows - 2;
  std::uint64_t low = 0;
  std::uint64_t high = last;
  if (table.index != 0) {
    const std::uint8_t* entry = table.data + table.index - 1 + 8 * std::uint64_t{prefix};
    low = le32(entry);
    // Clamped because the entry comes from the file unchecked. A first row beyond the table needs
    // no clamp: low then exceeds high and the loop does not start.
    high = std::min<std::uint64_t>(le32(entry + 4), last);
  }
  while (low <= high) {
    const std::uint64_t mid = (low + high) / 2;
    const std::uint64_t at = table.start + mid * table.row_size;
    const Number from = read_from(table.data + at);
    const Number to = read_from(table.data + at + table.row_size);
    if (number < from) {
      // The row numbers are unsigned, so mid - 1 would wrap to a huge value here.
      if (mid == 0) break;
      high = mid - 1;
    } else if (number >= to) {
      low = mid + 1;
    } else {
      return at;
    }
  }
  return std::nullopt;
}

// Closes the descriptor on each way out of open(), the successful one included; a mapping stays
// valid after its file is closed.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Accepts plain IPv4 and IPv6 literals and gives nothing for other text. Zone suffixes such as
// "%eth0", spaces and brackets fail the character check.
std::optional<Address> parse_address(std::string_view text) {
  // Longest IPv6 text form is 45 characters; inet_pton needs a terminated copy, so a NUL
  // inside the text would cut it short: only the characters of a literal pass.
  char buffer[64];
  // A text of 64 characters is already refused, because the terminator needs the last place in the
  // buffer.
  if (text.empty() || text.size() >= sizeof buffer) return std::nullopt;
  for (char c : text) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                         (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    if (!allowed) return std::nullopt;
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  Address address;
  if (::inet_pton(AF_INET, buffer, address.bytes.data()) == 1) return address;
  if (::inet_pton(AF_INET6, buffer, address.bytes.data()) == 1) {
    address.is_v6 = true;
    return address;
  }
  return std::nullopt;
}

OpenError::OpenError(Kind kind, std::string path, std::string detail, std::source_location location)
    : kind_(kind), path_(std::move(path)), detail_(std::move(detail)), location_(location) {}

// For a bad format the text is a fixed message; the path and the actual finding are given by
// cause().
std::string OpenError::display() const {
  switch (kind_) {
    case Kind::not_found:
    case Kind::io:
      return fmt::format("Error opening DB file: {}", detail_);
    case Kind::invalid_format:
      return std::string(kFormatMessage);
  }
  return {};
}

// Null for failures to open the file, whose detail is already part of display().
ErrorPtr OpenError::cause() const {
  if (kind_ != Kind::invalid_format) return nullptr;
  return make_error("InvalidFormat", fmt::format("{}: {}", path_, detail_));
}

std::string OpenError::debug() const {
  std::string_view kind = kind_ == Kind::not_found ? "NotFound"
                          : kind_ == Kind::io      ? "Io"
                                                   : "InvalidFormat";
  return fmt::format("OpenError {{ kind: {}, path: {}, detail: {}, location: {} }}", kind,
                     quote_debug(path_), quote_debug(detail_), location_debug(location_));
}

std::expected<Database, OpenError> Database::open(const std::filesystem::path& path,
                                                  std::source_location location) {
  auto fail = [&](OpenError::Kind kind, std::string detail) {
    return std::unexpected(OpenError(kind, path.string(), std::move(detail), location));
  };
  // Takes errno as an argument so that it is read right after the failing call, before anything
  // else can change it.
  auto fail_errno = [&](int error) {
    return fail(error == ENOENT ? OpenError::Kind::not_found : OpenError::Kind::io,
                std::strerror(error));
  };

  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return fail_errno(errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return fail_errno(errno);
  // Opening a directory for reading succeeds, so it has to be recognised here; it is reported as
  // EISDIR.
  if (S_ISDIR(st.st_mode)) return fail_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(OpenError::Kind::io, "not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Must come before the mapping is read, as parse_header() does no checks of its own. It also
  // keeps an empty file from reaching mmap(), which rejects length 0.
  if (size < kHeaderSize)
    return fail(OpenError::Kind::invalid_format, "file shorter than the 64-byte header");

  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd, 0);
  if (mapped == MAP_FAILED) return fail_errno(errno);
  const auto* data = static_cast<const std::uint8_t*>(mapped);
  Header header = parse_header(data);
  // No Database owns the mapping yet, so a refused header has to be unmapped by hand.
  if (std::string problem = check_header(header, size); !problem.empty()) {
    ::munmap(mapped, size);
    return fail(OpenError::Kind::invalid_format, std::move(problem));
  }
  // From here on the Database owns the mapping and unmaps it in its destructor.
  return Database(data, size, header);
}

Database::Database(const std::uint8_t* data, std::size_t size, Header header)
    : data_(data), size_(size), header_(header) {}

// Leaves the source with a null pointer, so that just one of the two objects unmaps the file.
Database::Database(Database&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      header_(other.header_) {}

Database& Database::operator=(Database&& other) noexcept {
  // Without this check, moving an object onto itself would unmap the data it goes on using.
  if (this != &other) {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    header_ = other.header_;
  }
  return *this;
}

Database::~Database() {
  if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

std::optional<RecordView> Database::lookup(std::string_view address_text) const {
  auto address = parse_address(address_text);
  if (!address) return std::nullopt;
  return lookup(*address);
}

std::optional<RecordView> Database::lookup(const Address& address) const {
  const auto& b = address.bytes;
  if (!address.is_v6) return lookup_v4(std::uint32_t{b[0]} << 24 | b[1] << 16 | b[2] << 8 | b[3]);

  auto tail32 = [&](int from) {
    return std::uint32_t{b[from]} << 24 | b[from + 1] << 16 | b[from + 2] << 8 | b[from + 3];
  };
  // IPv4 carried inside IPv6: mapped ::ffff:0:0/96, 6to4 2002::/16, Teredo 2001:0::/32.
  bool mapped = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
                b[10] == 0xff && b[11] == 0xff;
  // The embedded forms are handled before has_v6() is asked, so they resolve through the IPv4
  // table even in a file without an IPv6 one.
  if (mapped) return lookup_v4(tail32(12));
  // 6to4 carries the IPv4 address right after its prefix: 2002:102:304:: is looked up as 1.2.3.4.
  if (b[0] == 0x20 && b[1] == 0x02) return lookup_v4(tail32(2));
  // Teredo stores the client's address with its bits inverted, in the last four bytes: fefd:fcfb
  // turns back into 0x01020304, or 1.2.3.4.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) return lookup_v4(~tail32(12));

  if (!has_v6()) return std::nullopt;
  unsigned __int128 number = 0;
  for (std::uint8_t x : b) number = (number << 8) | x;
  return lookup_v6(number);
}

std::optional<RecordView> Database::lookup_v4(std::uint32_t number) const {
  if (number == UINT32_MAX) --number;  // the sentinel's value belongs to the last real row
  const Table table{.data = data_,
                    .start = header_.v4_address - 1u,
                    .row_size = 4u * header_.columns,
                    .rows = header_.v4_count,
                    .index = header_.v4_index_address};
  auto row = find_row(table, number, static_cast<std::uint32_t>(number >> 16), le32);
  if (!row) return std::nullopt;
  // The 4 is the width of the address at the start of an IPv4 row, after which the other columns
  // follow; IPv6 passes 16.
  return read_record(*row, 4);
}

std::optional<RecordView> Database::lookup_v6(unsigned __int128 number) const {
  if (number == ~static_cast<unsigned __int128>(0)) --number;
  const Table table{.data = data_,
                    .start = header_.v6_address - 1u,
                    .row_size = 16 + 4u * (header_.columns - 1),
                    .rows = header_.v6_count,
                    .index = header_.v6_index_address};
  // Shifting by 112 leaves the upper 16 bits, the same key as in the IPv4 index: 2a00:: gives
  // 0x2a00 = 10752.
  auto row = find_row(table, number, static_cast<std::uint32_t>(number >> 112), le128);
  if (!row) return std::nullopt;
  return read_record(*row, 16);
}

// A string is stored as one length byte followed by its characters. The offsets come from the file
// and were not checked at open, so both the length byte and the text are checked against the file
// size.
std::optional<std::string_view> Database::read_string(std::uint64_t offset) const {
  if (offset >= size_) return std::nullopt;
  const std::uint64_t length = data_[offset];
  if (!range_fits(offset + 1, length, size_)) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(data_ + offset + 1), length);
}

// Builds the record from a row that find_row() returned. Columns beyond those of the database type
// are not touched, and one unreadable string drops the whole record.
std::optional<RecordView> Database::read_record(std::size_t row_start,
                                                std::size_t first_column) const {
  // Column p (p >= 2) sits at 4·(p − 2) after the IP-from column.
  auto column = [&](int position) { return data_ + row_start + first_column + 4 * (position - 2); };
  RecordView record;
  const std::uint64_t country = le32(column(2));
  auto country_short = read_string(country);
  // Both names hang on one offset: the short one takes a length byte and two letters, so the long
  // one starts 3 bytes on. The 64-bit offset keeps this sum from wrapping.
  auto country_long = read_string(country + 3);
  if (!country_short || !country_long) return std::nullopt;
  record.country_short = *country_short;
  record.country_long = *country_long;
  if (has_region_city(header_.type)) {
    record.region = read_string(le32(column(3)));
    record.city = read_string(le32(column(4)));
    if (!record.region || !record.city) return std::nullopt;
  }
  if (has_coordinates(header_.type)) {
    // Coordinates are stored in the row itself as 32-bit floats, not as offsets to strings, so the
    // bits are reinterpreted and not converted.
    record.latitude = std::bit_cast<float>(le32(column(5)));
    record.longitude = std::bit_cast<float>(le32(column(6)));
  }
  return record;
}

}  // namespace zv::ip2location
