/*
 * Builds JSON text piece by piece in one string. A stack holds a flag for each open object or
 * array, and another flag marks a key that waits for its value; together they place the commas.
 * Begin and end calls must pair up. Writing goes on after a bad string, and finish() then gives
 * the first error in place of the text.
 */
#include "src/server_functions/json_writer.hpp"

#include "lib/json_reader/json_reader.hpp"
#include "lib/text/text.hpp"
#include "lib/utf8/utf8.hpp"

#include <cmath>

namespace zv::server_functions {

// In {"a":[1.0,2.0]} the key and 1.0 are first in their containers and get no comma, the array
// follows its key and gets none, and 2.0 finds the flag cleared and gets one.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::number(double value) {
  before_value();
  out_ += std::isfinite(value) ? json_reader::float_text(value, json_reader::FloatStyle::Json) : "null";
}

void JsonWriter::string(std::string_view text) {
  before_value();
  if (error_.empty() && !utf8::valid(text)) error_ = "string is not valid UTF-8";
  out_ += '"';
  // Runs of bytes that need no escape go in one append each.
  std::size_t plain_from = 0;
  // For a"b the loop appends a at the quote, restarts the run behind it and writes the escape; b
  // goes in after the loop.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out_.append(text.data() + plain_from, i - plain_from);
    plain_from = i + 1;
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\t': out_ += "\\t"; break;
      case '\n': out_ += "\\n"; break;
      case '\f': out_ += "\\f"; break;
      case '\r': out_ += "\\r"; break;
      default:
        out_ += "\\u00";
        text::append_hex(out_, c);
    }
  }
  out_.append(text.data() + plain_from, text.size() - plain_from);
  out_ += '"';
}

void JsonWriter::uuid(const db::Uuid& id) { string(id.to_string()); }

void JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(true);
}

void JsonWriter::key(std::string_view name) {
  string(name);
  out_ += ':';
  // Set after string(), whose before_value() would otherwise use it up.
  after_key_ = true;
}

void JsonWriter::end_object() {
  out_ += '}';
  // The parent's flag was cleared when this object began, so the next sibling gets its comma.
  first_.pop_back();
}

void JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
}

void JsonWriter::end_array() {
  out_ += ']';
  first_.pop_back();
}

std::expected<std::string, std::string> JsonWriter::finish() && {
  if (!error_.empty()) return std::unexpected(std::move(error_));
  return std::move(out_);
}

}  // namespace zv::server_functions
