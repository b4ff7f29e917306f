#include "lib/html/escape.hpp"

namespace zv::html {
namespace {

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

}  // namespace zv::html
