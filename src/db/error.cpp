/*
 * Builds the texts of the database errors and the readable names of PostgreSQL types. DbError and
 * PoolError each give a display text for people and a debug text that shows the structure; the
 * pool's versions wrap those of its cause. The type names go into column errors, so an unlisted
 * type must still yield a usable text.
 */
#include "src/db/error.hpp"

#include "src/db/oids.hpp"

#include <fmt/format.h>

namespace zv::db {

namespace {
// The switch has no default label, so a compiler can warn when a new Kind lacks a case; the return
// after it covers values outside the enumeration.
std::string_view kind_name(DbError::Kind k) {
  switch (k) {
    case DbError::Kind::Connect: return "Connect";
    case DbError::Kind::Closed: return "Closed";
    case DbError::Kind::Server: return "Server";
    case DbError::Kind::RowCount: return "RowCount";
    case DbError::Kind::Column: return "Column";
    case DbError::Kind::Parameter: return "Parameter";
    case DbError::Kind::Protocol: return "Protocol";
  }
  return "Unknown";
}
}  // namespace

DbError DbError::row_count() { return DbError(Kind::RowCount, "query returned an unexpected number of rows"); }

DbError DbError::column(int index, std::string_view reason) {
  return DbError(Kind::Column, fmt::format("error deserializing column {}: {}", index, reason));
}

// The code field appears only when there is an SQLSTATE. Doubled braces in the format string print
// as single ones, as in DbError { kind: Server, code: ... }.
std::string DbError::debug() const {
  if (sqlstate_.empty()) return fmt::format("DbError {{ kind: {}, message: {} }}", kind_name(kind_), quote_debug(message_));
  return fmt::format("DbError {{ kind: {}, code: {}, message: {} }}", kind_name(kind_), quote_debug(sqlstate_),
                     quote_debug(message_));
}

std::string PoolError::display() const { return "error creating a database connection: " + cause_->display(); }

std::string PoolError::debug() const { return fmt::format("PoolError {{ source: {} }}", cause_->debug()); }

namespace oid {
// A constant added to oids.hpp without a case here still works, but shows as its number.
std::string name(unsigned o) {
  switch (o) {
    case kBool: return "bool";
    case kName: return "name";
    case kInt8: return "int8";
    case kInt2: return "int2";
    case kInt4: return "int4";
    case kText: return "text";
    case kJson: return "json";
    case kFloat4: return "float4";
    case kFloat8: return "float8";
    case kUnknown: return "unknown";
    case kInt8Array: return "int8[]";
    case kBpchar: return "bpchar";
    case kVarchar: return "varchar";
    case kTimestamp: return "timestamp";
    case kTimestamptz: return "timestamptz";
    case kUuid: return "uuid";
    case kUuidArray: return "uuid[]";
    case kJsonb: return "jsonb";
    default: return fmt::format("oid {}", o);
  }
}
}  // namespace oid

}  // namespace zv::db
