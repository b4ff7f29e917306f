/*
 * Pins the OTLP encoders to exact bytes and feeds the decoders and the UTF-8 repair small inputs
 * written by hand. Binary data is kept as hex text: hex() makes encoder output comparable and
 * printable, while unhex() and id() turn literals into input bytes. The expected strings depend on
 * the shared resource and scope constants, so changing those changes the lengths and bytes of both
 * request tests.
 */
#include "lib/otlp/messages.hpp"
#include "lib/otlp/protobuf.hpp"

#include <gtest/gtest.h>

#include <cctype>

namespace zv::otlp {
namespace {

// The loop variable is unsigned so that bytes from 0x80 up give an index of 8 to 15 and not a
// negative one.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Characters that are not hex digits are dropped first, which lets the test cases group bytes with
// spaces.
std::string unhex(std::string_view text) {
  std::string out;
  std::string digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// The text must hold at least N bytes, that is 2 * N hex digits, because the copy loop does not
// check the length.
template <std::size_t N>
std::array<std::uint8_t, N> id(std::string_view text) {
  auto bytes = unhex(text);
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(bytes[i]);
  return out;
}

const Resource kResource{{{"service.name", std::string("zaved-ozizer")}}};
// The empty version is left out of the encoding, so the scope is just 0a0e 0a0c and the twelve
// bytes of the name.
const Scope kScope{"zaved-ozizer", ""};

TEST(Encode, TraceRequestMatchesTheReferenceBytes) {
  SpanData span;
  span.trace_id = id<16>("4bf92f3577b34da6a3ce929d0e0e4736");
  span.span_id = id<8>("00f067aa0ba902b7");
  span.name = "http.request";
  span.kind = SpanKind::server;
  span.start_time_unix_nano = 1700000000000000000ull;
  span.end_time_unix_nano = 1700000000047000000ull;
  span.attributes = {{"http.method", std::string("GET")}, {"duration_ms", std::int64_t{47}}};
  span.status = StatusCode::error;
  span.status_message = "boom";
  // Field 16 needs a two-byte key, so this ends the request as 8501 followed by the little-endian
  // 01010000.
  span.flags = 0x101;
  EXPECT_EQ(hex(encode_traces(kResource, kScope, std::span(&span, 1))),
            "0aae010a200a1e0a0c736572766963652e6e616d65120e0a0c7a617665642d6f"
            "7a697a65721289010a0e0a0c7a617665642d6f7a697a657212770a104bf92f35"
            "77b34da6a3ce929d0e0e4736120800f067aa0ba902b72a0c687474702e726571"
            "7565737430023900002a36fe9c971741c029f738fe9c97174a140a0b68747470"
            "2e6d6574686f6412050a034745544a110a0b6475726174696f6e5f6d73120218"
            "2f7a081204626f6f6d1802850101010000");
}

TEST(Encode, LogRequestMatchesTheReferenceBytes) {
  LogData log;
  log.time_unix_nano = 1700000000010000000ull;
  // The observed time is field 11, so it ends the expected bytes (key 59) although it is set early
  // here.
  log.observed_time_unix_nano = 1700000000011000000ull;
  log.severity_number = 17;
  log.severity_text = "ERROR";
  log.body = "Missing translation for app-title";
  log.attributes = {{"target", std::string("server::localization")}};
  log.flags = 1;
  log.trace_id = id<16>("4bf92f3577b34da6a3ce929d0e0e4736");
  log.span_id = id<8>("00f067aa0ba902b7");
  EXPECT_EQ(hex(encode_logs(kResource, kScope, std::span(&log, 1))),
            "0abb010a200a1e0a0c736572766963652e6e616d65120e0a0c7a617665642d6f"
            "7a697a65721296010a0e0a0c7a617665642d6f7a697a6572128301098096c236"
            "fe9c971710111a054552524f522a230a214d697373696e67207472616e736c61"
            "74696f6e20666f72206170702d7469746c6532200a0674617267657412160a14"
            "7365727665723a3a6c6f63616c697a6174696f6e45010000004a104bf92f3577"
            "b34da6a3ce929d0e0e4736520800f067aa0ba902b759c0d8d136fe9c9717");
}

TEST(Encode, AttributeValuesKeepTheirTypeAndDefaults) {
  struct Case {
    Value value;
    const char* bytes;  // the AnyValue inside the KeyValue "k"
  };
  // The cases cover what is easily lost: a zero and an empty string are still written, -1 takes
  // ten varint bytes, and the invalid byte ff grows to the three bytes efbfbd.
  for (const auto& c : {Case{std::int64_t{-1}, "18ffffffffffffffffff01"}, Case{std::int64_t{0}, "1800"},
                        Case{std::string(), "0a00"}, Case{true, "1001"}, Case{1.5, "21000000000000f83f"},
                        Case{std::string("a\xff"), "0a0461efbfbd"}}) {
    Resource resource{{{"k", c.value}}};
    auto out = hex(encode_logs(resource, {}, {}));
    // Two hex digits make one byte, so "0a00" has length 02. One length byte is enough because the
    // values are all shorter than 128 bytes.
    auto length = hex(std::string(1, static_cast<char>(std::string_view(c.bytes).size() / 2)));
    // 0a016b is the key "k" and 12 opens the value field, so the search matches the complete
    // attribute, its length included.
    EXPECT_NE(out.find("0a016b12" + length + c.bytes), std::string::npos) << c.bytes << " in " << out;
  }
}

TEST(Decode, ExportResponsesAndStatusBodies) {
  struct Case {
    const char* bytes;
    std::optional<PartialSuccess> expected;
  };
  // In the third case 0a0c opens twelve bytes, 0803 sets rejected to 3 and 1208 opens the
  // eight-byte text. The two failing cases differ in place: in 0a02 08ff the outer record is whole
  // and the inner reader fails, while in 0a05 0801 the outer reader fails.
  const Case cases[] = {
      {"", PartialSuccess{}},
      {"0a00", PartialSuccess{}},
      {"0a0c 0803 1208 626164207370616e", PartialSuccess{3, "bad span"}},
      {"0a0b 0802 1207 746f6f206f6c64", PartialSuccess{2, "too old"}},
      {"2807 0a00", PartialSuccess{}},  // unknown field first, skipped
      {"0a02 08ff", std::nullopt},      // truncated varint
      {"0a05 0801", std::nullopt},      // length past the end
  };
  for (const auto& c : cases) {
    auto got = decode_export_response(unhex(c.bytes));
    // ASSERT stops here on a mismatch, since the checks below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.bytes;
    if (got) {
      EXPECT_EQ(got->rejected, c.expected->rejected) << c.bytes;
      EXPECT_EQ(got->error_message, c.expected->error_message) << c.bytes;
    }
  }
  auto status = decode_rpc_status(unhex("0803 1208 6261642064617461"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 3);
  EXPECT_EQ(status->message, "bad data");
}

// A cut-off two-byte sequence gives one replacement character, but a surrogate gives three: no
// prefix of it is valid, so each of its bytes is replaced separately.
TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
  EXPECT_EQ(pb::utf8_repaired("plain/ü"), "plain/ü");
  EXPECT_EQ(pb::utf8_repaired("/a\xc3"), "/a\xEF\xBF\xBD");
  EXPECT_EQ(pb::utf8_repaired("\xed\xa0\x80x"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx");  // a surrogate
}

}  // namespace
}  // namespace zv::otlp
