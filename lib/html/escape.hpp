#pragma once
// Escaping of text written into server-rendered HTML, for element text and attribute
// values alike, and of text written as a string literal into a script.

#include <cstddef>
#include <string>
#include <string_view>

namespace zv::html {

// Appends `text` with & " < > replaced by their entities; every other byte, the apostrophe
// included, is copied as it is.
void escape_html(std::string_view text, std::string& out);

// The length escape_html appends for `text`, for reserving a page buffer once.
std::size_t escaped_html_size(std::string_view text);

// JSON text placed inside a <script> element: "<" becomes \u003c (no "</script>" or "<!--"
// can form) and U+2028 and U+2029 become \u2028 and \u2029; the JSON value is unchanged.
void escape_json_in_script(std::string_view json, std::string& out);
// Appends `text` as the inside of a JavaScript string literal in a script element: the
// backslash, both quotes, control characters, U+2028 and U+2029 are escaped, and so is every
// "<", so neither "</script>" nor "<!--" can end or change the script.
void escape_js_string(std::string_view text, std::string& out);
std::size_t escaped_js_string_size(std::string_view text);

}  // namespace zv::html
