/*
 * Encodes batches of spans and logs into OTLP export request bodies, and reads the collector's
 * answers back. Encoding is a chain of nested lambdas that share one Writer: each level writes its
 * fields in place, and the Writer puts the length in front once the lambda returns. Decoding walks
 * the records of a Reader, keeps the fields it knows and passes over the rest. Reader::next()
 * gives nullopt both at the end and on bad input, so failed() has to be checked after each loop.
 */
#include "lib/otlp/messages.hpp"

#include "lib/otlp/protobuf.hpp"

namespace zv::otlp {
namespace {

using pb::Writer;

void write_string(Writer& w, std::uint32_t field, std::string_view text) { w.string_field(field, text); }

void write_value(Writer& w, const Value& value) {
  // The chosen member of the oneof is written even when it holds its default.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The literal field numbers select the oneof member. A negative int64 is cast to its two's
        // complement and takes ten varint bytes. The last branch takes whatever is left, so
        // another arithmetic type added to Value would silently be written as a double.
        if constexpr (std::is_same_v<T, std::string>) write_string(w, 1, v);
        else if constexpr (std::is_same_v<T, bool>) w.uint_field(2, v ? 1 : 0);
        else if constexpr (std::is_same_v<T, std::int64_t>) w.uint_field(3, static_cast<std::uint64_t>(v));
        else w.double_field(4, v);
      },
      value);
}

void write_attributes(Writer& w, std::uint32_t field, const Attributes& attributes) {
  for (const auto& kv : attributes) {
    w.message(field, [&](Writer& m) {
      write_string(m, 1, kv.key);
      m.message(2, [&](Writer& v) { write_value(v, kv.value); });
    });
  }
}

void write_resource(Writer& w, const Resource& resource) {
  w.message(1, [&](Writer& r) { write_attributes(r, 1, resource.attributes); });
}

void write_scope(Writer& w, const Scope& scope) {
  w.message(1, [&](Writer& s) {
    if (!scope.name.empty()) write_string(s, 1, scope.name);
    if (!scope.version.empty()) write_string(s, 2, scope.version);
  });
}

// The result is a view into the array, valid only while the id lives; the callers pass it straight
// to bytes_field, which copies.
template <std::size_t N>
std::string_view id_bytes(const std::array<std::uint8_t, N>& id) {
  return {reinterpret_cast<const char*>(id.data()), N};
}

void write_span(Writer& w, const SpanData& s) {
  w.bytes_field(1, id_bytes(s.trace_id));
  w.bytes_field(2, id_bytes(s.span_id));
  if (!s.trace_state.empty()) write_string(w, 3, s.trace_state);
  // A root span has no parent, and then the field is left out instead of being sent as zero bytes.
  if (s.parent_span_id) w.bytes_field(4, id_bytes(*s.parent_span_id));
  write_string(w, 5, s.name);
  if (s.kind != SpanKind::unspecified) w.uint_field(6, static_cast<std::uint64_t>(s.kind));
  w.fixed64_field(7, s.start_time_unix_nano);
  w.fixed64_field(8, s.end_time_unix_nano);
  write_attributes(w, 9, s.attributes);
  if (s.dropped_attributes_count) w.uint_field(10, s.dropped_attributes_count);
  // A message without a status code is still sent; the submessage is dropped only when both are at
  // their defaults.
  if (s.status != StatusCode::unset || !s.status_message.empty()) {
    w.message(15, [&](Writer& st) {
      if (!s.status_message.empty()) write_string(st, 2, s.status_message);
      if (s.status != StatusCode::unset) st.uint_field(3, static_cast<std::uint64_t>(s.status));
    });
  }
  if (s.flags) w.fixed32_field(16, s.flags);
}

void write_log(Writer& w, const LogData& l) {
  if (l.time_unix_nano) w.fixed64_field(1, l.time_unix_nano);
  if (l.severity_number) w.uint_field(2, l.severity_number);
  if (!l.severity_text.empty()) write_string(w, 3, l.severity_text);
  // Written even for an empty body, so every log record carries a string value.
  w.message(5, [&](Writer& b) { write_string(b, 1, l.body); });
  write_attributes(w, 6, l.attributes);
  if (l.flags) w.fixed32_field(8, l.flags);
  // The ids go out as a pair: if just one is set, neither is written.
  if (l.trace_id && l.span_id) {
    w.bytes_field(9, id_bytes(*l.trace_id));
    w.bytes_field(10, id_bytes(*l.span_id));
  }
  if (l.observed_time_unix_nano) w.fixed64_field(11, l.observed_time_unix_nano);
}

}  // namespace

std::string encode_traces(const Resource& resource, const Scope& scope, std::span<const SpanData> spans) {
  Writer w;
  w.reserve(512 + 256 * spans.size());  // a typical span is well under 256 bytes
  w.message(1, [&](Writer& rs) {
    write_resource(rs, resource);
    rs.message(2, [&](Writer& ss) {
      write_scope(ss, scope);
      for (const auto& span : spans) ss.message(2, [&](Writer& m) { write_span(m, span); });
    });
  });
  // The move selects the && overload of bytes(), which hands over the buffer; without it the whole
  // request would be copied.
  return std::move(w).bytes();
}

std::string encode_logs(const Resource& resource, const Scope& scope, std::span<const LogData> logs) {
  Writer w;
  w.reserve(512 + 256 * logs.size());
  w.message(1, [&](Writer& rl) {
    write_resource(rl, resource);
    rl.message(2, [&](Writer& sl) {
      write_scope(sl, scope);
      for (const auto& log : logs) sl.message(2, [&](Writer& m) { write_log(m, log); });
    });
  });
  return std::move(w).bytes();
}

std::optional<PartialSuccess> decode_export_response(std::string_view body) {
  PartialSuccess out;
  pb::Reader reader(body);
  while (auto r = reader.next()) {
    // next() has already stepped past the record, so continue is enough to skip an unknown field.
    if (r->field != 1 || r->wire != pb::Wire::len) continue;
    pb::Reader inner(r->bytes);
    while (auto f = inner.next()) {
      // Repeated fields overwrite earlier ones, and since out is declared outside both loops,
      // several partial_success records merge into one result.
      if (f->field == 1 && f->wire == pb::Wire::varint) out.rejected = static_cast<std::int64_t>(f->number);
      else if (f->field == 2 && f->wire == pb::Wire::len) out.error_message = std::string(f->bytes);
    }
    // Without this check a truncated submessage would pass for a complete one with default values.
    if (inner.failed()) return std::nullopt;
  }
  if (reader.failed()) return std::nullopt;
  return out;
}

std::optional<RpcStatus> decode_rpc_status(std::string_view body) {
  RpcStatus out;
  pb::Reader reader(body);
  while (auto r = reader.next()) {
    if (r->field == 1 && r->wire == pb::Wire::varint) out.code = static_cast<std::int32_t>(r->number);
    else if (r->field == 2 && r->wire == pb::Wire::len) out.message = std::string(r->bytes);
  }
  if (reader.failed()) return std::nullopt;
  return out;
}

}  // namespace zv::otlp
