#pragma once
// Cleaning of user-entered HTML against a fixed allow-list: the text is parsed as an HTML
// fragment (as the inside of a div) and the surviving tree is written out again.
//
// Kept: a set of harmless formatting elements with a few of their attributes (lang and title
// everywhere); other elements are dropped but their text stays, script and style go with
// their content, comments go. A URL attribute (href, src, cite) survives only with a scheme
// from the safe list or with no scheme at all. Every a element gets rel="noopener noreferrer".
// Text comes back with &amp; &lt; &gt; and &nbsp; for & < > and U+00A0.

#include <string>
#include <string_view>

namespace zv::html {

// Appends the cleaned form of `fragment` to `out`. Bytes that are not UTF-8 come back as U+FFFD.
void sanitise_html(std::string_view fragment, std::string& out);

std::string sanitise_html(std::string_view fragment);

// The text a cleaned fragment stands for where it is edited again as plain text (a form
// field): the references the cleaner writes (&amp; &lt; &gt; &quot; &nbsp;) become their
// characters again, every other byte stays. Text typed as such is cleaned back to the same
// fragment, so a value does not grow each time it goes through the form.
std::string sanitised_text(std::string_view cleaned);

}  // namespace zv::html
