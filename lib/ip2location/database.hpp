#pragma once
// Read-only reader of IP2Location BIN files, memory-mapped. Every number taken from the file
// is checked against the file size, so a damaged file yields "no record", never a stray read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "lib/error/error.hpp"

namespace zv::ip2location {

// A parsed address: IPv4 in bytes 0..3 (network order), IPv6 in all 16.
struct Address {
  bool is_v6 = false;
  std::array<std::uint8_t, 16> bytes{};
};

// The whole text must be one IPv4 or IPv6 literal: no spaces, port, list or zone id ("%lo").
std::optional<Address> parse_address(std::string_view text);

// Texts point into the mapped file and live as long as the Database.
// A field is absent when the database type has no such column.
struct RecordView {
  std::string_view country_short;
  std::string_view country_long;
  std::optional<std::string_view> region;
  std::optional<std::string_view> city;
  std::optional<float> latitude;
  std::optional<float> longitude;
};

struct Header {
  std::uint8_t type = 0;
  std::uint8_t columns = 0;
  std::uint8_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  std::uint32_t v4_count = 0;
  std::uint32_t v4_address = 0;
  std::uint32_t v6_count = 0;
  std::uint32_t v6_address = 0;
  std::uint32_t v4_index_address = 0;
  std::uint32_t v6_index_address = 0;
  std::uint8_t product_code = 0;
  std::uint8_t product_type = 0;
  std::uint32_t file_size = 0;
};

class OpenError final : public ErrorObject {
 public:
  enum class Kind { not_found, io, invalid_format };

  OpenError(Kind kind, std::string path, std::string detail,
            std::source_location location = std::source_location::current());

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  const std::string& detail() const { return detail_; }
  std::string display() const override;
  std::string debug() const override;
  ErrorPtr cause() const override;

 private:
  Kind kind_;
  std::string path_;
  std::string detail_;  // strerror text for not_found/io, the broken rule for invalid_format
  std::source_location location_;
};

class Database {
 public:
  static std::expected<Database, OpenError> open(
      const std::filesystem::path& path,
      std::source_location location = std::source_location::current());

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  const Header& header() const { return header_; }
  bool has_v6() const { return header_.v6_count > 0; }

  std::optional<RecordView> lookup(const Address& address) const;
  // parse_address + lookup; an unparsable text is no record.
  std::optional<RecordView> lookup(std::string_view address_text) const;

 private:
  Database(const std::uint8_t* data, std::size_t size, Header header);
  std::optional<RecordView> lookup_v4(std::uint32_t number) const;
  std::optional<RecordView> lookup_v6(unsigned __int128 number) const;
  std::optional<RecordView> read_record(std::size_t row_start, std::size_t first_column) const;
  std::optional<std::string_view> read_string(std::uint64_t offset) const;

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  Header header_;
};

}  // namespace zv::ip2location
