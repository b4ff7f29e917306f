#pragma once
// Compact JSON text as the server functions answer it: no white space, members in the order
// they are written, strings with only the escapes JSON needs, floats in their shortest form.

#include "src/db/types.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zv::server_functions {

class JsonWriter {
 public:
  explicit JsonWriter(std::size_t capacity = 128) { out_.reserve(capacity); }

  void null();
  void boolean(bool value);
  // Finite values in their shortest form; NaN and the infinities as null.
  void number(double value);
  // Fails the text (see finish) when the bytes are not UTF-8.
  void string(std::string_view text);
  // Lower-case hyphenated.
  void uuid(const db::Uuid& id);

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  // The text, or why a value could not be written.
  std::expected<std::string, std::string> finish() &&;

 private:
  void before_value();

  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
  std::string error_;
};

}  // namespace zv::server_functions
