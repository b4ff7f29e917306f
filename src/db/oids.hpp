#pragma once
// Type OIDs of the PostgreSQL types the layer encodes and decodes.

#include <string>

namespace zv::db::oid {

inline constexpr unsigned kBool = 16;
inline constexpr unsigned kName = 19;
inline constexpr unsigned kInt8 = 20;
inline constexpr unsigned kInt2 = 21;
inline constexpr unsigned kInt4 = 23;
inline constexpr unsigned kText = 25;
inline constexpr unsigned kJson = 114;
inline constexpr unsigned kFloat4 = 700;
inline constexpr unsigned kFloat8 = 701;
inline constexpr unsigned kUnknown = 705;
inline constexpr unsigned kInt8Array = 1016;
inline constexpr unsigned kBpchar = 1042;
inline constexpr unsigned kVarchar = 1043;
inline constexpr unsigned kTimestamp = 1114;
inline constexpr unsigned kTimestamptz = 1184;
inline constexpr unsigned kUuid = 2950;
inline constexpr unsigned kUuidArray = 2951;
inline constexpr unsigned kJsonb = 3802;

// "int8", "text", ... or "oid 1234" for the others.
std::string name(unsigned oid);

}  // namespace zv::db::oid
