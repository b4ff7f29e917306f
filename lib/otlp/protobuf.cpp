/*
 * Appends protobuf records to a growing string and parses them back one at a time. Each record is
 * a key, holding field number and wire type, and then its payload. Fixed-width numbers are built
 * and read by shifting, which makes the byte order independent of the host. The Reader moves a
 * position forward over the input and, once failed, stays failed.
 */
#include "lib/otlp/protobuf.hpp"

#include "lib/utf8/utf8.hpp"

#include <bit>

namespace zv::otlp::pb {

// Seven bits go out per byte, lowest first, with the top bit set while more follow: 300 becomes ac
// 02.
void Writer::varint(std::uint64_t value) {
  while (value >= 0x80) {
    out_.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<char>(value));
}

void Writer::key(std::uint32_t field, Wire wire) {
  varint((static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(wire));
}

void Writer::uint_field(std::uint32_t field, std::uint64_t value) {
  key(field, Wire::varint);
  varint(value);
}

void Writer::fixed64_field(std::uint32_t field, std::uint64_t value) {
  key(field, Wire::i64);
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>(value >> (8 * i)));
}

void Writer::fixed32_field(std::uint32_t field, std::uint32_t value) {
  key(field, Wire::i32);
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>(value >> (8 * i)));
}

void Writer::double_field(std::uint32_t field, double value) {
  fixed64_field(field, std::bit_cast<std::uint64_t>(value));
}

void Writer::bytes_field(std::uint32_t field, std::string_view bytes) {
  key(field, Wire::len);
  varint(bytes.size());
  out_.append(bytes);
}

void Writer::string_field(std::uint32_t field, std::string_view text) {
  if (utf8::valid(text)) bytes_field(field, text);
  else bytes_field(field, utf8_repaired(text));
}

// The insert shifts the body that was written after `at`. Inner messages finish first, so an outer
// length already counts their length bytes. Ten bytes hold the longest 64-bit varint.
void Writer::insert_length(std::size_t at, std::size_t length) {
  char buf[10];
  std::size_t n = 0;
  std::uint64_t v = length;
  while (v >= 0x80) {
    buf[n++] = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  out_.insert(at, buf, n);
}

std::optional<std::uint64_t> Reader::read_varint() {
  std::uint64_t value = 0;
  // Shifts 0 to 63 allow ten bytes; a varint still unfinished after that is malformed.
  for (int shift = 0; shift < 70; shift += 7) {
    if (pos_ >= data_.size()) return std::nullopt;
    auto byte = static_cast<std::uint8_t>(data_[pos_++]);
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return value;
  }
  return std::nullopt;
}

std::optional<Reader::Record> Reader::next() {
  if (failed_ || pos_ >= data_.size()) return std::nullopt;
  auto fail = [this] {
    failed_ = true;
    return std::nullopt;
  };
  auto key = read_varint();
  // Field numbers run from 1 to 2^29 - 1.
  if (!key || (*key >> 3) == 0 || (*key >> 3) > 0x1fffffff) return fail();
  Record r{static_cast<std::uint32_t>(*key >> 3), static_cast<Wire>(*key & 7), 0, {}};
  switch (*key & 7) {
    case 0: {
      auto v = read_varint();
      if (!v) return fail();
      r.number = *v;
      return r;
    }
    case 1:
    case 5: {
      std::size_t n = (*key & 7) == 1 ? 8 : 4;
      if (data_.size() - pos_ < n) return fail();
      for (std::size_t i = 0; i < n; ++i)
        r.number |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(data_[pos_ + i])) << (8 * i);
      pos_ += n;
      return r;
    }
    case 2: {
      auto n = read_varint();
      // Comparing with the bytes left, not adding n to pos_, keeps a huge length from wrapping
      // around.
      if (!n || *n > data_.size() - pos_) return fail();
      // A view into the input, so the record must not outlive that buffer.
      r.bytes = data_.substr(pos_, *n);
      pos_ += *n;
      return r;
    }
    default: return fail();  // groups (3, 4) never occur in OTLP; 6 and 7 do not exist
  }
}

std::string utf8_repaired(std::string_view s) { return utf8::repaired(s); }

}  // namespace zv::otlp::pb
