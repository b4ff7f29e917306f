#pragma once
// Escaping of text written into server-rendered HTML, for element text and attribute
// values alike.

#include <cstddef>
#include <string>
#include <string_view>

namespace zv::html {

// Appends `text` with & " < > replaced by their entities; every other byte, the apostrophe
// included, is copied as it is.
void escape_html(std::string_view text, std::string& out);

// The length escape_html appends for `text`, for reserving a page buffer once.
std::size_t escaped_html_size(std::string_view text);

}  // namespace zv::html

namespace zv::html {

// Pages are written as a sequence of fixed markup pieces (`raw`) and texts to escape
// (`text`). `write` is called twice, first to sum the lengths and then to fill a buffer
// reserved once, so it must write the same pieces both times.
template <typename Write>
std::string render_pieces(Write&& write) {
  struct Counter {
    std::size_t size = 0;
    void raw(std::string_view piece) { size += piece.size(); }
    void text(std::string_view piece) { size += escaped_html_size(piece); }
  } counter;
  write(counter);
  struct Appender {
    std::string& out;
    void raw(std::string_view piece) { out.append(piece); }
    void text(std::string_view piece) { escape_html(piece, out); }
  };
  std::string out;
  out.reserve(counter.size);
  Appender appender{out};
  write(appender);
  return out;
}

}  // namespace zv::html
