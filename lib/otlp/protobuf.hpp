#pragma once
// The few protobuf wire-format pieces the OTLP messages need, written by hand: no generated
// code. Fields are written in field-number order by the callers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::otlp::pb {

enum class Wire : std::uint8_t { varint = 0, i64 = 1, len = 2, i32 = 5 };

class Writer {
 public:
  void varint(std::uint64_t value);
  void key(std::uint32_t field, Wire wire);

  void uint_field(std::uint32_t field, std::uint64_t value);  // also int64 (two's complement) and enums
  void fixed64_field(std::uint32_t field, std::uint64_t value);
  void fixed32_field(std::uint32_t field, std::uint32_t value);
  void double_field(std::uint32_t field, double value);
  // Strings must be UTF-8 (see utf8_repaired); bytes are written as they are.
  void bytes_field(std::uint32_t field, std::string_view bytes);

  // A LEN record holding what `body(Writer&)` writes; written even when empty. The body is
  // written in place and its length put in front afterwards: no buffer per sub-message.
  template <typename F>
  void message(std::uint32_t field, F&& body) {
    key(field, Wire::len);
    const auto start = out_.size();
    body(*this);
    insert_length(start, out_.size() - start);
  }
  // A string field, with invalid UTF-8 repaired (see utf8_repaired).
  void string_field(std::uint32_t field, std::string_view text);

  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  const std::string& bytes() const& { return out_; }
  std::string bytes() && { return std::move(out_); }

 private:
  void insert_length(std::size_t at, std::size_t length);
  std::string out_;
};

// Reads records one by one; any malformed input turns the reader into the failed state.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  struct Record {
    std::uint32_t field;
    Wire wire;
    std::uint64_t number;   // varint, i64 and i32 payloads
    std::string_view bytes;  // len payloads
  };
  // Next record, or nullopt at the end or on malformed input (then failed() is true).
  std::optional<Record> next();
  bool failed() const { return failed_; }

 private:
  std::optional<std::uint64_t> read_varint();
  std::string_view data_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// The text with every invalid UTF-8 sequence replaced by U+FFFD: a collector that checks
// string fields would otherwise refuse the whole batch.
std::string utf8_repaired(std::string_view text);

}  // namespace zv::otlp::pb
