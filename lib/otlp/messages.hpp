#pragma once
// The data of OTLP trace and log exports and their protobuf encoding
// (ExportTraceServiceRequest, ExportLogsServiceRequest and the collector's answers).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zv::otlp {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

using Value = std::variant<std::string, bool, std::int64_t, double>;
struct KeyValue {
  std::string key;
  Value value;
};
using Attributes = std::vector<KeyValue>;

struct Resource {
  Attributes attributes;
};

struct Scope {
  std::string name;
  std::string version;
};

enum class SpanKind : std::uint8_t { unspecified = 0, internal = 1, server = 2, client = 3, producer = 4, consumer = 5 };
enum class StatusCode : std::uint8_t { unset = 0, ok = 1, error = 2 };

// Span.flags bits beyond the W3C trace flags.
inline constexpr std::uint32_t kFlagHasIsRemote = 0x100;
inline constexpr std::uint32_t kFlagIsRemote = 0x200;

struct SpanData {
  TraceId trace_id{};
  SpanId span_id{};
  std::string trace_state;
  std::optional<SpanId> parent_span_id;
  std::string name;
  SpanKind kind = SpanKind::internal;
  std::uint64_t start_time_unix_nano = 0;
  std::uint64_t end_time_unix_nano = 0;
  Attributes attributes;
  std::uint32_t dropped_attributes_count = 0;
  StatusCode status = StatusCode::unset;
  std::string status_message;
  std::uint32_t flags = 0;
};

struct LogData {
  std::uint64_t time_unix_nano = 0;
  std::uint32_t severity_number = 0;
  std::string severity_text;
  std::string body;
  Attributes attributes;
  std::uint32_t flags = 0;
  std::optional<TraceId> trace_id;  // with span_id, when a span was current
  std::optional<SpanId> span_id;
  std::uint64_t observed_time_unix_nano = 0;
};

std::string encode_traces(const Resource& resource, const Scope& scope, std::span<const SpanData> spans);
std::string encode_logs(const Resource& resource, const Scope& scope, std::span<const LogData> logs);

// The partial_success of ExportTraceServiceResponse / ExportLogsServiceResponse (both have the
// same shape). An absent or empty one means everything was accepted.
struct PartialSuccess {
  std::int64_t rejected = 0;
  std::string error_message;
};
// nullopt when the body is not a well-formed message.
std::optional<PartialSuccess> decode_export_response(std::string_view body);

// google.rpc.Status, the body of an error answer.
struct RpcStatus {
  std::int32_t code = 0;
  std::string message;
};
std::optional<RpcStatus> decode_rpc_status(std::string_view body);

}  // namespace zv::otlp
