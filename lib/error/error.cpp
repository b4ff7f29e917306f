/*
 * Turns errors, source locations and raw text into readable strings. An error has a display form,
 * joined along its causes by error_chain, and a debug form that nests each cause inside the outer
 * error. The debug forms built here pass their texts through quote_debug, which keeps printable
 * characters and escapes the others.
 */
#include "lib/error/error.hpp"

#include "lib/utf8/utf8.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace zv {

// The cause is already structured, so it is nested unquoted: Outer { message: "a", source: Inner {
// message: "b" } }.
std::string SimpleError::debug() const {
  if (cause_) return fmt::format("{} {{ message: {}, source: {} }}", name_, quote_debug(message_), cause_->debug());
  return fmt::format("{} {{ message: {} }}", name_, quote_debug(message_));
}

ErrorPtr make_error(std::string name, std::string message, ErrorPtr cause) {
  return std::make_shared<SimpleError>(std::move(name), std::move(message), std::move(cause));
}

std::string error_chain(const ErrorObject& error) {
  std::string out = error.display();
  // Each cause is held by a shared pointer while it is read; with no cause the result is the
  // display text alone.
  for (auto cause = error.cause(); cause; cause = cause->cause()) {
    out += ": ";
    out += cause->display();
  }
  return out;
}

std::string location_text(const std::source_location& location) {
  return fmt::format("{}:{}:{}", location.file_name(), location.line(), location.column());
}

// The file name is quoted as text, so a backslash in a path comes out doubled.
std::string location_debug(const std::source_location& location) {
  return fmt::format("Location {{ file: {}, line: {}, column: {} }}", quote_debug(location.file_name()),
                     location.line(), location.column());
}

namespace {

// Characters a debug text shows escaped besides the controls: combining marks, invisible
// format characters, separators, private use and non-characters.
bool prints(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD) return false;
  // Only this range of combining marks is escaped; marks in other blocks print as they are.
  if (c >= 0x300 && c <= 0x36F) return false;
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F)) return false;
  if (c == 0xFEFF || (c >= 0xFFF0 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF) return false;
  if ((c >= 0xE000 && c <= 0xF8FF) || (c >= 0xE0000 && c <= 0xE007F) || c >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string quote_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, n] = utf8::code_point_at(text, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // A string_view may contain a zero byte, so it is escaped and the loop goes on.
      case 0: out += "\\0"; break;
      default:
        // A byte that starts no UTF-8 sequence shows as the replacement character.
        if (prints(cp) && !(cp == 0xFFFD && utf8::sequence_length(text, i) == 0))
          out.append(text.substr(i, n));
        else
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace zv
