/*
 * Runs tables of input and expected output through the three escapers. The HTML and JavaScript
 * suites start from a buffer that already holds text, which shows that the functions append, and
 * they compare the size functions with the length of the expected text. The JSON test checks the
 * output alone.
 */
#include "lib/html/escape.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace zv::html {
namespace {

// Views instead of C strings, so that a row can hold a NUL byte when it gives the length.
struct Case {
  std::string_view input;
  std::string_view expected;
};

// Test names show the input instead of the case's bytes (which hold pointers).
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class EscapeHtmlTest : public ::testing::TestWithParam<Case> {};

TEST_P(EscapeHtmlTest, ReplacesTheFourCharactersOnly) {
  const auto& c = GetParam();
  std::string out = "prefix|";
  escape_html(c.input, out);
  EXPECT_EQ(out, std::string("prefix|") + std::string(c.expected));
  EXPECT_EQ(escaped_html_size(c.input), c.expected.size());
}

// The NUL row gives its lengths by hand, 5 and 8, because a view made from the bare literal would
// stop at the NUL; the < grows from one byte to four.
INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeHtmlTest,
    ::testing::Values(Case{"", ""}, Case{"plain text", "plain text"},
                      Case{"<script>alert(\"x\")</script>", "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;"},
                      Case{"a & b && c", "a &amp; b &amp;&amp; c"},
                      // Already-escaped text is escaped again: the input is text, never markup.
                      Case{"&amp;", "&amp;amp;"},
                      Case{"it's `fine` = ok", "it's `fine` = ok"},
                      Case{"\xc3\xa9t\xc3\xa9 <\xe2\x82\xac>", "\xc3\xa9t\xc3\xa9 &lt;\xe2\x82\xac&gt;"},
                      Case{std::string_view("nul\0<", 5), std::string_view("nul\0&lt;", 8)}));

class EscapeJsStringTest : public ::testing::TestWithParam<Case> {};

TEST_P(EscapeJsStringTest, KeepsTheLiteralAndTheScriptClosed) {
  const auto& c = GetParam();
  std::string out = "'";
  escape_js_string(c.input, out);
  EXPECT_EQ(out, "'" + std::string(c.expected));
  EXPECT_EQ(escaped_js_string_size(c.input), c.expected.size());
}

// Tab and NUL have no short form in the escaper, so they come out as \x09 and \x00, while line
// feed and carriage return use \n and \r.
INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeJsStringTest,
    ::testing::Values(Case{"", ""}, Case{"Chess & co", "Chess & co"},
                      Case{"it's \\ \"x\"", "it\\'s \\\\ \\\"x\\\""},
                      Case{"</script><script>alert(1)</script>", "\\x3C/script>\\x3Cscript>alert(1)\\x3C/script>"},
                      Case{"<!-- a", "\\x3C!-- a"},
                      Case{"a\nb\rc\td", "a\\nb\\rc\\x09d"},
                      Case{"l\xe2\x80\xa8s\xe2\x80\xa9p", "l\\u2028s\\u2029p"},
                      // Other non-ASCII text stays as it is, even the bytes next to U+2028.
                      Case{"\xe2\x80\x94 \xc3\xa9", "\xe2\x80\x94 \xc3\xa9"},
                      Case{std::string_view("nul\0", 4), "nul\\x00"}));

}  // namespace
}  // namespace zv::html

namespace zv::html {
namespace {

TEST(EscapeJsonInScript, NothingCanCloseTheScriptElement) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"a":"</script><!--"})", R"({"a":"\u003c/script>\u003c!--"})"},
      {"\"x\xE2\x80\xA8y\xE2\x80\xA9z\"", R"("x\u2028y\u2029z")"},
      {"\"\xE2\x80\xA7 & >\"", "\"\xE2\x80\xA7 & >\""},
  };
  for (auto [json, want] : cases) {
    std::string out;
    escape_json_in_script(json, out);
    EXPECT_EQ(out, want);
  }
}

}  // namespace
}  // namespace zv::html
