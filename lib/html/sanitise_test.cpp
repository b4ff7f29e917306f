/*
 * Runs the cleaner over tables of input and expected output. One parameterised test takes the
 * pairs of five tables and cleans twice, so a pair also proves that cleaned markup passes through
 * unchanged. What does not fit that shape has a test of its own: input built in a loop, the output
 * that changes on a second pass, the way back to plain text, and the overload that appends.
 */
#include "lib/html/sanitise.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace zv::html {
namespace {

// Views of string literals, which live as long as the program, so cases can be copied into the
// test registry without owning their text.
struct Case {
  std::string_view input;
  std::string_view expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case;
// a failing case is then shown by its input.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class SanitiseHtmlTest : public ::testing::TestWithParam<Case> {};

// Output that a second pass would alter fails here even when the first pass is right, so such a
// case cannot go into the tables.
TEST_P(SanitiseHtmlTest, KeepsTheAllowListAndIsStableOnASecondPass) {
  const auto& c = GetParam();
  const std::string once = sanitise_html(c.input);
  EXPECT_EQ(once, c.expected);
  EXPECT_EQ(sanitise_html(once), once);
}

// Literals such as "a\xff" "b" are split because a hex escape takes in the hex digits that follow:
// "\xffb" would be one escape. A stray byte, a control character and the noncharacter U+FFFE each
// become U+FFFD (ef bf bd). References are decoded and then written once, so &amp; does not grow
// to &amp;amp;.
INSTANTIATE_TEST_SUITE_P(
    Text, SanitiseHtmlTest,
    ::testing::Values(Case{"", ""}, Case{"plain words", "plain words"}, Case{"a&b", "a&amp;b"},
                      Case{"1 < 2 > 0", "1 &lt; 2 &gt; 0"}, Case{"x\xc2\xa0y", "x&nbsp;y"},
                      Case{"x&nbsp;y &amp; &lt;b&gt;", "x&nbsp;y &amp; &lt;b&gt;"},
                      Case{"&eacute;&#233;&#xe9;", "\xc3\xa9\xc3\xa9\xc3\xa9"}, Case{"\"quoted\" 'single'", "\"quoted\" 'single'"},
                      Case{"a\xff" "b", "a\xef\xbf\xbd" "b"}, Case{"a\x01" "b", "a\xef\xbf\xbd" "b"},
                      Case{"a\xef\xbf\xbe" "b", "a\xef\xbf\xbd" "b"}, Case{"line\r\nbreak\r", "line\nbreak\n"},
                      Case{"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd1\x96\xd1\x82 \xf0\x9f\x8e\xb8",
                           "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd1\x96\xd1\x82 \xf0\x9f\x8e\xb8"}));

// The content of a textarea is plain text to the parser, hence its b tags come back escaped, while
// those in a template stay markup. An a inside svg is not the HTML a: it goes and its text stays.
INSTANTIATE_TEST_SUITE_P(
    Elements, SanitiseHtmlTest,
    ::testing::Values(Case{"<p>Hello <b>world</b></p>", "<p>Hello <b>world</b></p>"},
                      Case{"<i>12345</i>", "<i>12345</i>"},
                      Case{"<ul><li>one<li>two</ul>", "<ul><li>one</li><li>two</li></ul>"},
                      Case{"a<br>b<hr>c<wbr>d", "a<br>b<hr>c<wbr>d"},
                      Case{"<h2>T</h2><blockquote>q</blockquote><pre>c</pre>",
                           "<h2>T</h2><blockquote>q</blockquote><pre>c</pre>"},
                      Case{"<form><input value=x></form>", ""}, Case{"<form>kept text</form>", "kept text"},
                      Case{"<font color=red>red</font> <marquee>m</marquee>", "red m"},
                      Case{"<script>alert(1)</script>ab", "ab"}, Case{"<style>p{}</style>text", "text"},
                      Case{"<SCRIPT SRC=//x></SCRIPT>a", "a"},
                      Case{"<iframe src=\"https://x\">inner</iframe>", "inner"},
                      Case{"<textarea><b>not bold</b></textarea>", "&lt;b&gt;not bold&lt;/b&gt;"},
                      Case{"<template><b>t</b></template>", "<b>t</b>"}, Case{"<!-- note -->seen", "seen"},
                      Case{"<svg><a href=\"x\">svg</a><script>bad</script></svg>", "svg"},
                      Case{"<math><mtext><style>x</style>t</mtext></math>", "t"}));

// Attributes are allowed per element: dir stays on bdo but goes from span. Of a repeated attribute
// the parser keeps the first. A td outside a table is dropped in parsing, and a table gets the
// tbody its markup left out.
INSTANTIATE_TEST_SUITE_P(
    Attributes, SanitiseHtmlTest,
    ::testing::Values(
        Case{"<p lang=\"de\" title=\"t\" class=\"c\" style=\"color:red\" id=\"i\" onclick=\"x()\">p</p>",
             "<p lang=\"de\" title=\"t\">p</p>"},
        Case{"<img src=\"http://x/y.png\" alt='q\"uote' width=10 height=5 align=left onerror=x>",
             "<img src=\"http://x/y.png\" alt=\"q&quot;uote\" width=\"10\" height=\"5\" align=\"left\">"},
        Case{"<ol start=\"3\" type=\"a\" reversed><li>one</ol>", "<ol start=\"3\"><li>one</li></ol>"},
        Case{"<bdo dir=\"rtl\">x</bdo><span dir=\"rtl\">y</span>", "<bdo dir=\"rtl\">x</bdo><span>y</span>"},
        Case{"<table summary=s border=1><tr align=center><td colspan=2 rowspan=1 headers=h nowrap>c</td>"
             "<th scope=col>h</th></tr></table>",
             "<table summary=\"s\"><tbody><tr align=\"center\"><td colspan=\"2\" rowspan=\"1\" headers=\"h\">c</td>"
             "<th scope=\"col\">h</th></tr></tbody></table>"},
        Case{"<td scope=col>c</td>", "c"},
        Case{"<del cite=\"https://x\" datetime=\"2020-01-01\">d</del>",
             "<del cite=\"https://x\" datetime=\"2020-01-01\">d</del>"},
        Case{"<p title=\"a&amp;b\xc2\xa0<c>\">t</p>", "<p title=\"a&amp;b&nbsp;&lt;c&gt;\">t</p>"},
        Case{"<p title=x title=y>dup</p>", "<p title=\"x\">dup</p>"},
        // Kept as an attribute value, but never as markup, when the page puts it inside <noscript>.
        Case{"<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
             "<p title=\"&lt;/noscript&gt;&lt;img src=x onerror=alert(1)&gt;\"></p>"}));

// The scheme is judged on the decoded value: " JaVa&#x09;Script&colon;alert(1)" hides a tab and a
// colon in references, and browsers skip tabs and line breaks inside a URL, so it would still run
// as javascript. page:2 counts as an unknown scheme. A refused URL costs the attribute, not the
// element.
INSTANTIATE_TEST_SUITE_P(
    Schemes, SanitiseHtmlTest,
    ::testing::Values(
        Case{"<a href=\"https://example.com\" onclick=\"x()\">l</a>",
             "<a href=\"https://example.com\" rel=\"noopener noreferrer\">l</a>"},
        Case{"<a href=\"mailto:a@b.c\" rel=\"nofollow\" target=\"_blank\">m</a>",
             "<a href=\"mailto:a@b.c\" rel=\"noopener noreferrer\">m</a>"},
        Case{"<a href=\"HTTP://X\" hreflang=en>h</a>", "<a href=\"HTTP://X\" hreflang=\"en\" rel=\"noopener noreferrer\">h</a>"},
        Case{"<a href=\"tel:+1\">t</a><a href=\"geo:1,2\">g</a>",
             "<a href=\"tel:+1\" rel=\"noopener noreferrer\">t</a><a href=\"geo:1,2\" rel=\"noopener noreferrer\">g</a>"},
        Case{"<a href=\"/relative?q=1&amp;r=2\">r</a>", "<a href=\"/relative?q=1&amp;r=2\" rel=\"noopener noreferrer\">r</a>"},
        Case{"<a href=\"page:2\">p</a>", "<a rel=\"noopener noreferrer\">p</a>"},
        Case{"<a>no link</a>", "<a rel=\"noopener noreferrer\">no link</a>"},
        Case{"<a href=\"javascript:alert(1)\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
        Case{"<a href=\" JaVa&#x09;Script&colon;alert(1)\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
        Case{"<a href=\"&#1;java\nscript:alert(1)\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
        Case{"<a href=\"vbscript:x\">v</a>", "<a rel=\"noopener noreferrer\">v</a>"},
        Case{"<img src=\"data:image/png;base64,AAAA\" alt=\"a\">", "<img alt=\"a\">"},
        Case{"<q cite=\"javascript:x\">q</q><blockquote cite=\"ftp://x\">b</blockquote>",
             "<q>q</q><blockquote cite=\"ftp://x\">b</blockquote>"}));

// The parser drops one line break right after a pre tag, so text that really starts with one is
// written with an extra: two in the input are one in the tree and two again in the output. In "<p
// <b>x" the "<b" is read as an attribute name. The last case gives its length, since a view made
// from the bare literal would end at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Malformed, SanitiseHtmlTest,
    ::testing::Values(Case{"<b>never closed", "<b>never closed</b>"}, Case{"</p>stray end", "<p></p>stray end"},
                      Case{"<div><p>open <b>bold <i>both</div>after",
                           "<div><p>open <b>bold <i>both</i></b></p></div><b><i>after</i></b>"},
                      Case{"<b><i>crossed</b></i>", "<b><i>crossed</i></b>"}, Case{"<td>cell</td>", "cell"},
                      Case{"<p <b>x", "<p>x</p>"}, Case{"<a href=\"x>unterminated", ""},
                      Case{"a < b <", "a &lt; b &lt;"}, Case{"<plaintext><b>", "&lt;b&gt;"},
                      Case{"<pre>\n\nline</pre>", "<pre>\n\nline</pre>"}, Case{"<pre>\nline</pre>", "<pre>line</pre>"},
                      Case{std::string_view("x\0y", 3), "xy"}));

// Nesting the parser would need quadratic time for comes back as text.
TEST(SanitiseHtml, KeepsDeeplyNestedMarkupAsText) {
  std::string input;
  for (int i = 0; i < 5000; ++i) input += "<div>";
  input += "a&b";
  std::string expected;
  for (int i = 0; i < 5000; ++i) expected += "&lt;div&gt;";
  expected += "a&amp;b";
  EXPECT_EQ(sanitise_html(input), expected);
  // The escaped form holds no tags, so the second pass meets no nesting and has to leave it alone.
  EXPECT_EQ(sanitise_html(sanitise_html(input)), sanitise_html(input));
}

// tfoot is not on the list; its rows stay, and a second pass puts them into the tbody the
// parser implies, which is the one place where the output is not stable.
TEST(SanitiseHtml, DropsTfootButKeepsItsRows) {
  // The parser also supplies the tr that the input lacks. Only the first pass is checked here.
  EXPECT_EQ(sanitise_html("<table><tfoot><td>f</td></tfoot></table>"), "<table><tr><td>f</td></tr></table>");
}

// What a form field shows of a stored value, and that sending it back unchanged stores the
// same value again instead of one more "&amp;".
TEST(SanitisedText, ShowsTheTypedTextAndCleansBackToTheSameValue) {
  // In this table expected is the text shown in the form, not the cleaned markup.
  const Case cases[] = {
      {"Chess & games", "Chess & games"},
      {"1 < 2 > 0 &amp; \"q\"", "1 < 2 > 0 & \"q\""},
      {"x\xc2\xa0y", "x\xc2\xa0y"},
      {"My <b>chess</b> & co", "My <b>chess</b> & co"},
      {"<a href=\"/a?b&c\">x</a>", "<a href=\"/a?b&c\" rel=\"noopener noreferrer\">x</a>"},
  };
  for (const auto& c : cases) {
    const std::string stored = sanitise_html(c.input);
    const std::string shown = sanitised_text(stored);
    EXPECT_EQ(shown, c.expected) << c.input;
    // The text shown may differ from the text typed: a typed &amp; shows as & and the link gains
    // its rel. What must hold is that cleaning it gives the stored value again.
    EXPECT_EQ(sanitise_html(shown), stored) << c.input;
  }
}

TEST(SanitiseHtml, AppendsToTheBuffer) {
  std::string out = "kept|";
  sanitise_html("<b>x</b><script>y</script>", out);
  EXPECT_EQ(out, "kept|<b>x</b>");
}

}  // namespace
}  // namespace zv::html
