#pragma once
// The parsed form of a Fluent resource: messages, terms and their patterns.

#include "lib/fluent/value.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zv::fluent {

struct Pattern;
struct Variant;

struct Expression {
  enum class Kind : unsigned char {
    String,    // text = the unescaped literal
    Number,    // number
    Variable,  // name = the variable without "$"
    Message,   // name, attribute
    Term,      // name without "-", attribute
    Select,    // selector, variants, default_variant
    Placeable  // inner: a nested "{ ... }"
  };
  Kind kind = Kind::String;
  std::string text;
  std::string name;
  std::optional<std::string> attribute;
  FluentNumber number;
  std::unique_ptr<Expression> inner;  // selector of a select, or the nested expression
  std::vector<Variant> variants;
  std::size_t default_variant = 0;
};

struct PatternElement {
  bool is_text = true;
  std::string text;
  std::unique_ptr<Expression> placeable;
};

struct Pattern {
  std::vector<PatternElement> elements;
};

struct VariantKey {
  bool is_number = false;
  std::string name;
  FluentNumber number;
};

struct Variant {
  VariantKey key;
  Pattern value;
  bool is_default = false;
};

struct Attribute {
  std::string id;
  Pattern value;
};

// A message, or a term (its id without the leading "-").
struct Message {
  std::string id;
  std::optional<Pattern> value;
  std::vector<Attribute> attributes;

  const Attribute* attribute(std::string_view name) const {
    for (const auto& a : attributes)
      if (a.id == name) return &a;
    return nullptr;
  }
};

// An entry that did not parse; it was skipped as junk.
struct SyntaxError {
  std::size_t line = 0;  // 1-based line where the broken entry starts
  std::string message;
  std::string junk;  // the skipped text
};

struct Resource {
  std::vector<Message> messages;
  std::vector<Message> terms;
  std::vector<SyntaxError> errors;
};

}  // namespace zv::fluent
