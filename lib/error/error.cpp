#include "lib/error/error.hpp"

#include <fmt/format.h>

namespace zv {

std::string SimpleError::debug() const {
  if (cause_) return fmt::format("{} {{ message: {}, source: {} }}", name_, quote_debug(message_), cause_->debug());
  return fmt::format("{} {{ message: {} }}", name_, quote_debug(message_));
}

ErrorPtr make_error(std::string name, std::string message, ErrorPtr cause) {
  return std::make_shared<SimpleError>(std::move(name), std::move(message), std::move(cause));
}

std::string error_chain(const ErrorObject& error) {
  std::string out = error.display();
  for (auto cause = error.cause(); cause; cause = cause->cause()) {
    out += ": ";
    out += cause->display();
  }
  return out;
}

std::string location_text(const std::source_location& location) {
  return fmt::format("{}:{}:{}", location.file_name(), location.line(), location.column());
}

std::string location_debug(const std::source_location& location) {
  return fmt::format("Location {{ file: {}, line: {}, column: {} }}", quote_debug(location.file_name()),
                     location.line(), location.column());
}

std::string quote_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace zv
