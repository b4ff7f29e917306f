#pragma once
// Fluent (FTL 1.0) resource parser: messages, terms, attributes, placeables with literals,
// variable, message and term references, and select expressions. Function calls and term
// arguments are not supported; an entry using them is reported as junk.

#include "lib/fluent/syntax.hpp"

#include <string_view>

namespace zv::fluent {

// Never fails as a whole: an entry that does not parse lands in Resource::errors and
// parsing goes on at the next line that can start an entry.
Resource parse_resource(std::string_view source);

}  // namespace zv::fluent
