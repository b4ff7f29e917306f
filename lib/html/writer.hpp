#pragma once
// The one HTML writer of the server-rendered pages. A page is a sequence of fixed markup
// pieces (`raw`, only from constant expressions) and texts (`text`, always escaped); data
// cannot reach a page unescaped. `render` runs the writing function twice, first to sum the
// lengths and then into a buffer reserved once, so it must write the same pieces both times.
//
//   html::Html page = html::render([&](html::Writer& w) {
//     w.raw("<h1>");
//     w.text(title);          // & " < > become entities
//     w.raw("</h1>");
//     w.html(fragment);       // an Html rendered before, as it is
//     w.js_string(name);      // inside a script: '...' with quotes, "<" and line breaks escaped
//   });

#include "lib/html/escape.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace zv::html {

// Markup the program wrote itself, known at compile time.
class Markup {
 public:
  consteval Markup(const char* text) : text_(text) {}
  consteval Markup(std::string_view text) : text_(text) {}
  constexpr std::string_view view() const { return text_; }

 private:
  std::string_view text_;
};

// Finished HTML: only render() makes one, so its text is escaped where it had to be.
class Html {
 public:
  Html() = default;
  const std::string& str() const { return text_; }
  std::string release() && { return std::move(text_); }

 private:
  friend class Writer;
  explicit Html(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

class Writer {
 public:
  void raw(Markup markup) { piece(markup.view()); }
  void text(std::string_view text) {
    if (out_ != nullptr) {
      escape_html(text, *out_);
    } else {
      size_ += escaped_html_size(text);
    }
  }
  void html(const Html& fragment) { piece(fragment.str()); }
  // A JSON text as the content of a <script> element.
  void json_in_script(std::string_view json) {
    std::string escaped;
    escape_json_in_script(json, escaped);
    piece(escaped);
  }
  // A JavaScript string literal in single quotes, for values inside a script element.
  void js_string(std::string_view text) {
    if (out_ != nullptr) {
      out_->push_back('\'');
      escape_js_string(text, *out_);
      out_->push_back('\'');
    } else {
      size_ += escaped_js_string_size(text) + 2;
    }
  }

  template <typename Write>
  static Html render(Write&& write) {
    Writer counter;
    write(counter);
    std::string out;
    out.reserve(counter.size_);
    Writer appender;
    appender.out_ = &out;
    write(appender);
    return Html(std::move(out));
  }

 private:
  Writer() = default;
  void piece(std::string_view text) {
    if (out_ != nullptr) {
      out_->append(text);
    } else {
      size_ += text.size();
    }
  }
  std::string* out_ = nullptr;
  std::size_t size_ = 0;
};

template <typename Write>
Html render(Write&& write) {
  return Writer::render(std::forward<Write>(write));
}

// The page as text, for callers that answer with a string body.
template <typename Write>
std::string render_pieces(Write&& write) {
  return Writer::render(std::forward<Write>(write)).release();
}

}  // namespace zv::html
