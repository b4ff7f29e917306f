// Column decoding on results built in memory, so that malformed values a server never sends
// (bad jsonb versions, broken array headers) can be fed to the reader.
#include "src/db/connection.hpp"
#include "src/db/oids.hpp"
#include "src/db/query.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstring>

namespace zv::db {
namespace {

// Appends the low `bytes` bytes of v, most significant first, as PostgreSQL's binary format wants
// them: put_be(out, 8, 4) appends 00 00 00 08.
void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (i * 8)) & 0xff));
}

// A one-row result whose single column has type `type` and the given binary value (nullopt = NULL).
Row one_value(unsigned type, std::optional<std::string> value) {
  PGresult* r = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
  PGresAttDesc desc{};
  desc.name = const_cast<char*>("c");
  desc.typid = type;
  // Format 1 marks the column as binary; the two -1 values stand for a variable length and no type
  // modifier.
  desc.format = 1;
  desc.typlen = -1;
  desc.atttypmod = -1;
  PQsetResultAttrs(r, 1, &desc);
  if (value) {
    PQsetvalue(r, 0, 0, value->data(), static_cast<int>(value->size()));
  } else {
    // A length of -1 stores SQL NULL; an empty string would have length 0 and remain a value.
    PQsetvalue(r, 0, 0, nullptr, -1);
  }
  return Row(std::shared_ptr<const pg_result>(r, [](const pg_result* p) { PQclear(const_cast<pg_result*>(p)); }), 0);
}

// Binary int8[] with explicit header fields, so that each can be made wrong.
std::string int8_array(std::int32_t dims, std::vector<std::pair<std::int32_t, std::int32_t>> dim_info,
                       std::vector<std::optional<std::int64_t>> elements, unsigned element_type = oid::kInt8) {
  // The header holds the dimension count, a flags word and the element type. A length and lower
  // bound per dimension follow, then each element behind its own byte length. One dimension with
  // three non-NULL elements takes 12 + 8 + 3 * 12 = 56 bytes.
  std::string out;
  put_be(out, static_cast<std::uint32_t>(dims), 4);
  put_be(out, 0, 4);
  put_be(out, element_type, 4);
  for (auto [len, lower] : dim_info) {
    put_be(out, static_cast<std::uint32_t>(len), 4);
    put_be(out, static_cast<std::uint32_t>(lower), 4);
  }
  for (const auto& e : elements) {
    if (!e) {
      // A length of -1, all bits set, marks a NULL element; no value bytes follow.
      put_be(out, 0xffffffffu, 4);
      continue;
    }
    put_be(out, 8, 4);
    put_be(out, static_cast<std::uint64_t>(*e), 8);
  }
  return out;
}

// Decodes the bytes as int8[] and returns the recorded error's text, or an empty string when
// decoding succeeded, so a case needs one comparison.
std::string read_array_error(const std::string& bytes) {
  Row row = one_value(oid::kInt8Array, bytes);
  RowReader r(row);
  r.int8_array(0);
  return r.error() ? r.error()->display() : "";
}

TEST(RowReader, Int8ArrayLayouts) {
  Row row = one_value(oid::kInt8Array, int8_array(1, {{3, 1}}, {1, -2, INT64_MAX}));
  RowReader ok(row);
  EXPECT_EQ(ok.int8_array(0), (std::vector<std::int64_t>{1, -2, INT64_MAX}));
  EXPECT_FALSE(ok.error());

  Row empty = one_value(oid::kInt8Array, int8_array(0, {}, {}));
  RowReader e(empty);
  EXPECT_TRUE(e.int8_array(0).empty());
  EXPECT_FALSE(e.error());
}

// The table expects exact messages, so a case also pins which check rejects the value, not just
// that it is rejected.
TEST(RowReader, Int8ArrayFaults) {
  std::string trailing = int8_array(1, {{1, 1}}, {7});
  trailing += "xx";
  std::string short_value = int8_array(1, {{1, 1}}, {7});
  // Cuts 3 of the last element's 8 value bytes: its length word still says 8 while 5 remain.
  short_value.resize(short_value.size() - 3);
  // In the case with too many elements, 65536 * 65536 is 2^32, beyond a 32-bit count. No elements
  // follow the header, so the dimensions alone must cause that error.
  const struct {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"negative dimensions", int8_array(-1, {}, {}), "error deserializing column 0: invalid dimension count"},
      {"negative length", int8_array(1, {{-1, 1}}, {}), "error deserializing column 0: invalid dimension size"},
      {"too many elements", int8_array(2, {{65536, 1}, {65536, 1}}, {}),
       "error deserializing column 0: too many array elements"},
      {"two dimensions", int8_array(2, {{1, 1}, {2, 1}}, {1, 2}),
       "error deserializing column 0: array contains too many dimensions"},
      {"value past the end", short_value, "error deserializing column 0: invalid value length"},
      {"bytes left over", trailing, "error deserializing column 0: invalid message length: arrayvalue not drained"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_array_error(c.bytes), c.error) << c.name;

  // A NULL element and a foreign element type fail the row instead of being misread.
  EXPECT_NE(read_array_error(int8_array(1, {{2, 1}}, {1, std::nullopt})), "");
  // The element still carries 8 value bytes, so the type in the header is the one thing that tells
  // the reader it is foreign.
  EXPECT_NE(read_array_error(int8_array(1, {{1, 1}}, {1}, oid::kInt4)), "");
}

// Binary jsonb starts with a version byte, 1, ahead of the JSON text, while json is the bare text.
// The column type decides which form the reader expects.
TEST(RowReader, JsonbVersionAndValidity) {
  Row good = one_value(oid::kJsonb, std::string("\x01{\"a\":[1,2]}"));
  RowReader g(good);
  EXPECT_EQ(g.json(0), Json::parse(R"({"a":[1,2]})"));
  EXPECT_FALSE(g.error());

  Row bad_version = one_value(oid::kJsonb, std::string("\x02{}"));
  RowReader b(bad_version);
  b.json(0);
  ASSERT_TRUE(b.error());
  EXPECT_EQ(b.error()->display(), "error deserializing column 0: unsupported JSONB encoding version");

  Row plain_json = one_value(oid::kJson, std::string("{\"k\":\"v\"}"));
  RowReader p(plain_json);
  EXPECT_EQ(p.json(0)["k"], "v");

  Row broken = one_value(oid::kJson, std::string("{\"k\":"));
  RowReader x(broken);
  x.json(0);
  ASSERT_TRUE(x.error());
  EXPECT_TRUE(x.error()->display().starts_with("error deserializing column 0: "));
}

// NULL is an error for a non-optional read alone: the same reader first returns nullopt from
// opt_text without an error, then fails on text().
TEST(RowReader, NullsTypesAndFirstErrorSticks) {
  Row null_text = one_value(oid::kText, std::nullopt);
  RowReader n(null_text);
  EXPECT_EQ(n.opt_text(0), std::nullopt);
  EXPECT_FALSE(n.error());
  n.text(0);
  ASSERT_TRUE(n.error());
  EXPECT_EQ(n.error()->display(), "error deserializing column 0: unexpected NULL");

  // The explicit length keeps the leading zero bytes, at which a plain C string would end. The
  // value is a well-formed int4, so the failure comes from its type and not from its bytes.
  Row int4 = one_value(oid::kInt4, std::string("\0\0\0\1", 4));
  RowReader t(int4);
  t.int8(0);
  ASSERT_TRUE(t.error());
  EXPECT_TRUE(t.error()->display().starts_with("error deserializing column 0: ")) << t.error()->display();
  t.text(5);  // a later failure does not replace the first
  EXPECT_TRUE(t.error()->display().find("int4") != std::string::npos);
}

// The server's type list decides the encoding: the same document goes out bare as json and behind
// a version byte as jsonb. Offsets and lengths locate the parameters in one shared buffer.
TEST(ParamEncoding, MatchesServerTypes) {
  const Uuid id = *Uuid::parse("0b5ad6e2-5f27-4c47-9a4f-0d3c2f8e1a90");
  const std::vector<std::int64_t> cells = {1, 2};
  const Json doc = Json::parse(R"({"x":1})");
  const std::vector<Param> params = {std::string_view("t"), id,   true,  std::int64_t{5}, 2.5,
                                     Param::json(doc),      Param::json(doc), std::span<const std::int64_t>(cells),
                                     std::nullopt};
  const std::vector<unsigned> types = {oid::kText, oid::kUuid, oid::kBool, oid::kInt8, oid::kFloat8,
                                       oid::kJson, oid::kJsonb, oid::kInt8Array, oid::kText};
  auto e = encode_params(types, params);
  ASSERT_TRUE(e) << e.error().display();
  EXPECT_EQ(e->lengths[1], 16);
  EXPECT_EQ(e->buffer.substr(e->offsets[5], e->lengths[5]), R"({"x":1})");
  EXPECT_EQ(e->buffer.substr(e->offsets[6], e->lengths[6]), std::string("\x01") + R"({"x":1})");
  EXPECT_EQ(e->lengths[7], 12 + 8 + 2 * 12);  // header, one dimension, two elements
  // An offset of -1 marks a NULL parameter.
  EXPECT_EQ(e->offsets[8], -1);

  auto wrong = encode_params({oid::kUuid}, std::vector<Param>{std::string_view("not a uuid")});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "error serializing parameter 0: cannot send text as the database type uuid");
  auto count = encode_params({oid::kText, oid::kText}, std::vector<Param>{std::string_view("a")});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().display(), "expected 2 parameters but got 1");
}

// The accepted spellings must all compare equal to one id. The rejects cover a missing digit, a
// wrong separator, a non-hex digit, wrappers around the plain or an already wrapped form, and a
// leading space.
TEST(Uuid, ParseFormsAndRejects) {
  const auto a = Uuid::parse("0B5AD6E2-5F27-4C47-9A4F-0D3C2F8E1A90");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->to_string(), "0b5ad6e2-5f27-4c47-9a4f-0d3c2f8e1a90");
  EXPECT_EQ(Uuid::parse("0b5ad6e25f274c479a4f0d3c2f8e1a90"), a);
  EXPECT_EQ(Uuid::parse("{0b5ad6e2-5f27-4c47-9a4f-0d3c2f8e1a90}"), a);
  EXPECT_EQ(Uuid::parse("urn:uuid:0b5ad6e2-5f27-4c47-9a4f-0d3c2f8e1a90"), a);
  EXPECT_FALSE(Uuid::parse("0b5ad6e2-5f27-4c47-9a4f-0d3c2f8e1a9"));
  EXPECT_FALSE(Uuid::parse("0b5ad6e2_5f27-4c47-9a4f-0d3c2f8e1a90"));
  EXPECT_FALSE(Uuid::parse("zb5ad6e2-5f27-4c47-9a4f-0d3c2f8e1a90"));
  EXPECT_FALSE(Uuid::parse("urn:uuid:0b5ad6e25f274c479a4f0d3c2f8e1a90"));
  EXPECT_FALSE(Uuid::parse("urn:uuid:{0b5ad6e2-5f27-4c47-9a4f-0d3c2f8e1a90}"));
  EXPECT_FALSE(Uuid::parse("{0b5ad6e25f274c479a4f0d3c2f8e1a90}"));
  EXPECT_FALSE(Uuid::parse(" 0b5ad6e2-5f27-4c47-9a4f-0d3c2f8e1a90"));
  const Uuid v4 = Uuid::new_v4();
  // Index 14 is the first digit of the third group, after 8 + 1 + 4 + 1 characters; the version is
  // written there.
  EXPECT_EQ(v4.to_string()[14], '4');
  EXPECT_NE(v4, Uuid::new_v4());
}

}  // namespace
}  // namespace zv::db

namespace {
// The first two names differ in letter case alone and still give different ids, because the name
// is hashed byte for byte and not parsed as a UUID. The third group of each id starts with 5, the
// version.
TEST(UuidV5, NameBasedIdsOverTheOidNamespace) {
  struct Case {
    const char* name;
    const char* id;
  };
  for (const auto& c : {Case{"5a0c1b52-7d2e-4c36-9a5c-3d2b9e0f4a11", "cba85e04-c8f1-5c3e-ace2-310b2a8618d4"},
                        Case{"5A0C1B52-7D2E-4C36-9A5C-3D2B9E0F4A11", "004a76ec-9849-55c4-802b-df3c0450f90f"},
                        Case{"job-1", "80cb9440-910a-5db0-925a-ad9575514f6f"}}) {
    EXPECT_EQ(zv::db::Uuid::new_v5(zv::db::Uuid::oid_namespace(), c.name).to_string(), c.id) << c.name;
  }
}
}  // namespace
