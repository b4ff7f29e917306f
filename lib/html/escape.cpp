/*
 * Appends text to a caller's buffer, escaping what HTML, JSON in a script or a JavaScript string
 * literal would read as syntax. The HTML and JavaScript writers copy unchanged runs in one piece
 * and flush them before each replacement, while the JSON writer goes byte by byte. Each size
 * function uses the same per-character helper as its writer, which keeps the two in agreement.
 */
#include "lib/html/escape.hpp"

namespace zv::html {
namespace {

// An empty view means that the byte stays as it is.
constexpr std::string_view replacement(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '"': return "&quot;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return {};
  }
}

}  // namespace

void escape_html(std::string_view text, std::string& out) {
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view entity = replacement(text[i]);
    if (entity.empty()) continue;
    // For a<b the run "a" is written at i = 1, then the entity, and run_start becomes 2, so the
    // last append adds only b.
    out.append(text.substr(run_start, i - run_start));
    out.append(entity);
    run_start = i + 1;
  }
  out.append(text.substr(run_start));
}

std::size_t escaped_html_size(std::string_view text) {
  std::size_t size = text.size();
  for (char c : text) {
    const std::string_view entity = replacement(c);
    // The entity takes the place of one byte, so & adds 5 - 1 = 4.
    if (!entity.empty()) size += entity.size() - 1;
  }
  return size;
}

void escape_json_in_script(std::string_view json, std::string& out) {
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] == '<') {
      out += "\\u003c";
    } else if (json.substr(i, 3) == "\xE2\x80\xA8") {
      out += "\\u2028";
      i += 2;
    } else if (json.substr(i, 3) == "\xE2\x80\xA9") {
      out += "\\u2029";
      i += 2;
    } else {
      out += json[i];
    }
  }
}

namespace {

// The escape of the character starting at text[i] and its length in bytes; an empty escape
// keeps the byte.
struct JsEscape {
  std::string_view escape;
  std::size_t length = 1;
};

// The returned view may point into buffer, so it must be used before the next call overwrites it.
JsEscape js_escape(std::string_view text, std::size_t i, char (&buffer)[7]) {
  const auto c = static_cast<unsigned char>(text[i]);
  switch (c) {
    case '\\': return {"\\\\"};
    case '\'': return {"\\'"};
    case '"': return {"\\\""};
    case '\n': return {"\\n"};
    case '\r': return {"\\r"};
    case '<': return {"\\x3C"};
    default: break;
  }
  if (c < 0x20 || c == 0x7F) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    buffer[0] = '\\';
    buffer[1] = 'x';
    buffer[2] = kDigits[c >> 4];
    buffer[3] = kDigits[c & 15];
    return {std::string_view(buffer, 4)};
  }
  // U+2028 and U+2029 end a line inside older engines' string literals.
  if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
    const auto last = static_cast<unsigned char>(text[i + 2]);
    if (last == 0xA8) return {"\\u2028", 3};
    if (last == 0xA9) return {"\\u2029", 3};
  }
  return {};
}

}  // namespace

void escape_js_string(std::string_view text, std::string& out) {
  char buffer[7];
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const JsEscape e = js_escape(text, i, buffer);
    if (e.escape.empty()) {
      ++i;
      continue;
    }
    out.append(text.substr(run_start, i - run_start));
    out.append(e.escape);
    i += e.length;
    run_start = i;
  }
  out.append(text.substr(run_start));
}

std::size_t escaped_js_string_size(std::string_view text) {
  char buffer[7];
  std::size_t size = 0;
  for (std::size_t i = 0; i < text.size();) {
    const JsEscape e = js_escape(text, i, buffer);
    size += e.escape.empty() ? 1 : e.escape.size();
    i += e.length;
  }
  return size;
}

}  // namespace zv::html
