/*
 * Decodes binary result columns into C++ values and runs statements in one go from their SQL text.
 * The typed readers get their bytes through raw, which checks column, type, NULL and format before
 * they check the length and decode. The first failure is stored in the reader and turns later
 * reads into empty or default values, so a caller can read a whole row and check the error once,
 * before using the values. The fetch functions share one helper that obtains the statement and
 * then hands it to the matching client call.
 */
#include "src/db/query.hpp"

#include "src/db/oids.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <bit>
#include <cstring>

namespace zv::db {

namespace {

// Microseconds from 1970-01-01 to 2000-01-01, the day from which PostgreSQL counts its binary
// timestamps.
constexpr std::int64_t kPgEpochMicros = 946684800LL * 1000000LL;

// Reads a big-endian number: the bytes 01 F4 give 1 * 256 + 244 = 500. The cast to unsigned char
// keeps bytes from 0x80 up from being sign-extended into the higher bits. The caller must have
// checked that the bytes are there, and at most 8 fit.
std::uint64_t get_be(const char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
// The narrowing restores the sign: FF FF FF FF becomes -1, which int8_array relies on to spot a
// NULL element.
std::int32_t get_i32(const char* p) { return static_cast<std::int32_t>(get_be(p, 4)); }

// These types all send their plain characters in binary format, so one reader serves them. The
// first entry is the name shown in a type mismatch error.
const std::initializer_list<unsigned> kTextTypes = {oid::kText, oid::kVarchar, oid::kBpchar, oid::kName,
                                                    oid::kUnknown};

}  // namespace

// Keeps the first error only, since it names the column where reading went wrong.
void RowReader::fail(int col, std::string_view reason) {
  if (!error_) error_ = DbError::column(col, reason);
}

// An empty result means either an accepted NULL or a failure; only error_ tells them apart. The
// view points into the result's own memory, so it must not outlive that result.
std::optional<std::string_view> RowReader::raw(int col, std::initializer_list<unsigned> accepted, bool nullable) {
  if (error_) return std::nullopt;
  auto* r = const_cast<pg_result*>(row_.result());
  if (col >= PQnfields(r)) {
    fail(col, "the result has no such column");
    return std::nullopt;
  }
  const unsigned type = PQftype(r, col);
  // The type is checked before NULL, so a wrongly declared column fails on its first row even if
  // the value there is NULL.
  if (std::find(accepted.begin(), accepted.end(), type) == accepted.end()) {
    fail(col, fmt::format("cannot read the database type {} as {}", oid::name(type), oid::name(*accepted.begin())));
    return std::nullopt;
  }
  if (PQgetisnull(r, row_.index(), col)) {
    if (!nullable) fail(col, "unexpected NULL");
    return std::nullopt;
  }
  if (PQfformat(r, col) != 1) {
    fail(col, "not in binary format");
    return std::nullopt;
  }
  // The length is taken from the result because binary values may contain zero bytes.
  return std::string_view(PQgetvalue(r, row_.index(), col), static_cast<std::size_t>(PQgetlength(r, row_.index(), col)));
}

std::optional<std::string> RowReader::opt_text(int col) {
  auto v = raw(col, kTextTypes, true);
  if (!v) return std::nullopt;
  return std::string(*v);
}
std::string RowReader::text(int col) {
  auto v = raw(col, kTextTypes, false);
  return v ? std::string(*v) : std::string();
}

std::optional<Uuid> RowReader::opt_uuid(int col) {
  auto v = raw(col, {oid::kUuid}, true);
  if (!v) return std::nullopt;
  if (v->size() != 16) {
    fail(col, "invalid uuid length");
    return std::nullopt;
  }
  Uuid u;
  std::memcpy(u.bytes.data(), v->data(), 16);
  return u;
}
Uuid RowReader::uuid(int col) {
  if (auto v = raw(col, {oid::kUuid}, false)) {
    if (v->size() != 16) {
      fail(col, "invalid uuid length");
      return {};
    }
    Uuid u;
    std::memcpy(u.bytes.data(), v->data(), 16);
    return u;
  }
  return {};
}

bool RowReader::boolean(int col) {
  auto v = raw(col, {oid::kBool}, false);
  if (!v) return false;
  if (v->size() != 1) {
    fail(col, "invalid bool length");
    return false;
  }
  return (*v)[0] != 0;
}

// Only an int8 column is accepted: an int4 column is not widened but fails with "cannot read the
// database type int4 as int8".
std::int64_t RowReader::int8(int col) {
  auto v = raw(col, {oid::kInt8}, false);
  if (!v) return 0;
  if (v->size() != 8) {
    fail(col, "invalid int8 length");
    return 0;
  }
  return static_cast<std::int64_t>(get_be(v->data(), 8));
}

double RowReader::float8(int col) {
  auto v = raw(col, {oid::kFloat8}, false);
  if (!v) return 0;
  if (v->size() != 8) {
    fail(col, "invalid float8 length");
    return 0;
  }
  // get_be has already put the bytes in the host's order, so the bits can be taken over as they
  // are: 0x3FF0000000000000 is 1.0.
  return std::bit_cast<double>(get_be(v->data(), 8));
}

namespace {
// Reports failure through why, since it has no reader to record the error in; the callers add the
// column. A stored 0 becomes 946684800000000 microseconds, the start of 2000.
std::optional<Timestamp> decode_timestamp(std::string_view v, std::string& why) {
  if (v.size() != 8) {
    why = "invalid timestamptz length";
    return std::nullopt;
  }
  const auto micros = static_cast<std::int64_t>(get_be(v.data(), 8));
  // PostgreSQL sends infinity and -infinity as the two extreme values; they are no points in time.
  if (micros == INT64_MAX || micros == INT64_MIN) {
    why = "infinite timestamp";
    return std::nullopt;
  }
  return Timestamp(std::chrono::microseconds(micros + kPgEpochMicros));
}
}  // namespace

std::optional<Timestamp> RowReader::opt_timestamptz(int col) {
  auto v = raw(col, {oid::kTimestamptz}, true);
  if (!v) return std::nullopt;
  std::string why;
  auto t = decode_timestamp(*v, why);
  // An infinite value also returns nothing, but unlike NULL it leaves an error behind.
  if (!t) fail(col, why);
  return t;
}
Timestamp RowReader::timestamptz(int col) {
  auto v = raw(col, {oid::kTimestamptz}, false);
  if (!v) return {};
  std::string why;
  auto t = decode_timestamp(*v, why);
  if (!t) {
    fail(col, why);
    return {};
  }
  return *t;
}

std::optional<Json> RowReader::decode_json(int col, std::string_view text) {
  // Binary jsonb is the JSON text behind a version byte, which must be 1 and be cut off before
  // parsing; json has no such byte.
  if (PQftype(row_.result(), col) == oid::kJsonb) {
    if (text.empty() || text[0] != 1) {
      fail(col, "unsupported JSONB encoding version");
      return std::nullopt;
    }
    text.remove_prefix(1);
  }
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    fail(col, e.what());
    return std::nullopt;
  }
}

std::optional<Json> RowReader::opt_json(int col) {
  auto v = raw(col, {oid::kJson, oid::kJsonb}, true);
  if (!v) return std::nullopt;
  return decode_json(col, *v);
}
Json RowReader::json(int col) {
  auto v = raw(col, {oid::kJson, oid::kJsonb}, false);
  if (!v) return {};
  auto j = decode_json(col, *v);
  return j ? std::move(*j) : Json();
}

// The layout is a 12-byte header, 8 bytes per dimension, then each element as a 4-byte length and
// its data. {5,7} thus takes 12 + 8 + 2 * 12 = 44 bytes. A failure returns an empty vector just as
// an empty array does, so the error must be checked.
std::vector<std::int64_t> RowReader::int8_array(int col) {
  auto v = raw(col, {oid::kInt8Array}, false);
  if (!v) return {};
  const char* p = v->data();
  std::size_t left = v->size();
  auto need = [&](std::size_t n) {
    if (left < n) {
      fail(col, "invalid message length: array header too short");
      return false;
    }
    return true;
  };
  if (!need(12)) return {};
  const std::int32_t dims = get_i32(p);
  // has-nulls flag at p+4 and the element type at p+8
  const unsigned element = static_cast<unsigned>(get_be(p + 8, 4));
  p += 12;
  left -= 12;
  if (dims < 0) {
    fail(col, "invalid dimension count");
    return {};
  }
  if (element != oid::kInt8) {
    fail(col, fmt::format("cannot read array elements of type {} as int8", oid::name(element)));
    return {};
  }
  // An empty array has no dimensions and must count 0 elements; otherwise 1 is the start of the
  // product.
  std::int64_t count = dims == 0 ? 0 : 1;
  for (std::int32_t d = 0; d < dims; ++d) {
    if (!need(8)) return {};
    const std::int32_t len = get_i32(p);
    p += 8;  // length and lower bound
    left -= 8;
    if (len < 0) {
      fail(col, "invalid dimension size");
      return {};
    }
    count *= len;
    // Checked after each factor: both operands stay within 31 bits, so the 64-bit product cannot
    // overflow.
    if (count > INT32_MAX) {
      fail(col, "too many array elements");
      return {};
    }
  }
  if (dims > 1) {
    fail(col, "array contains too many dimensions");
    return {};
  }
  std::vector<std::int64_t> out;
  // The count comes from the message, so the reservation is capped by what the remaining bytes can
  // hold: with 24 bytes left, at most 24 / 12 + 1 = 3 elements are reserved, whatever the count
  // claims.
  out.reserve(static_cast<std::size_t>(std::min<std::int64_t>(count, static_cast<std::int64_t>(left / 12 + 1))));
  for (std::int64_t i = 0; i < count; ++i) {
    if (!need(4)) return {};
    const std::int32_t len = get_i32(p);
    p += 4;
    left -= 4;
    if (len == -1) {
      fail(col, "unexpected NULL array element");
      return {};
    }
    if (len < 0 || static_cast<std::size_t>(len) > left) {
      fail(col, "invalid value length");
      return {};
    }
    if (len != 8) {
      fail(col, "invalid int8 element length");
      return {};
    }
    out.push_back(static_cast<std::int64_t>(get_be(p, 8)));
    p += 8;
    left -= 8;
  }
  if (left != 0) {
    fail(col, "invalid message length: arrayvalue not drained");
    return {};
  }
  return out;
}

namespace {
// Params and text are only borrowed, so what they refer to must live until the awaited call ends.
// st stays in the coroutine's frame while op runs, which keeps the Statement reference valid. If
// the statement cannot be obtained, op is not called.
template <typename T, typename Op>
asio::awaitable<std::expected<T, DbError>> run_helper(QueryClient& client, std::string_view text, Params params,
                                                     Planning planning, Op op) {
  std::expected<StatementPtr, DbError> st;
  if (planning == Planning::per_call) {
    st = co_await client.describe_cached(text);
  } else {
    st = co_await client.prepare_cached(text);
  }
  if (!st) co_return std::unexpected(std::move(st.error()));
  co_return co_await op(client, **st, params);
}
}  // namespace

// Not a coroutine itself: it returns the helper's awaitable, which starts only when awaited, so
// the arguments must still be alive then.
asio::awaitable<std::expected<Row, DbError>> fetch_one(QueryClient& client, std::string_view text, Params params,
                                                       Planning planning) {
  return run_helper<Row>(client, text, params, planning,
                         [](QueryClient& c, const Statement& s, Params p) { return c.query_one(s, p); });
}

asio::awaitable<std::expected<std::optional<Row>, DbError>> fetch_opt(QueryClient& client, std::string_view text,
                                                                      Params params, Planning planning) {
  return run_helper<std::optional<Row>>(client, text, params, planning,
                                        [](QueryClient& c, const Statement& s, Params p) { return c.query_opt(s, p); });
}

// The helper ends as soon as query_raw has produced the stream, so its own StatementPtr is
// released before the caller reads any rows.
asio::awaitable<std::expected<RowStream, DbError>> fetch_stream(QueryClient& client, std::string_view text,
                                                                Params params, Planning planning) {
  return run_helper<RowStream>(client, text, params, planning,
                               [](QueryClient& c, const Statement& s, Params p) { return c.query_raw(s, p); });
}

asio::awaitable<std::expected<std::vector<Row>, DbError>> fetch_all(QueryClient& client, std::string_view text,
                                                                    Params params, Planning planning) {
  return run_helper<std::vector<Row>>(client, text, params, planning,
                                      [](QueryClient& c, const Statement& s, Params p) { return c.query(s, p); });
}

}  // namespace zv::db
