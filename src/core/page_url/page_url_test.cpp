/*
 * Checks link writing, step reading and slug making with tables of inputs and exact expected
 * results. Links are built both through the builder functions and by filling PageUrl directly,
 * then compared as text, so path, language and query are tested together. The slug tests also tie
 * slugify to the path encoder: a slug has to pass through it unchanged.
 */
#include "src/core/page_url/page_url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/core/page_url/slug.hpp"

namespace zv::page_url {
namespace {

using Full = LocationPath::Full;
using Region = LocationPath::Region;
using City = LocationPath::City;
using Page = LocationPath::Page;

// A link with just a page segment; language and query stay empty until a builder adds them.
PageUrl page(std::string segment) { return PageUrl{.location_path = {Page{std::move(segment)}}}; }

TEST(PageUrl, WritesPathLanguageAndQuery) {
  struct Case {
    PageUrl url;
    const char* expected;
  };
  // The rows cover the path shapes with and without a language, and the bytes that are escaped.
  // The same characters fare differently by place: "&" and "=" are escaped in a query value but
  // kept in a path segment. The key "k y" keeps its space, since keys are not encoded, and an
  // empty value still writes its "=".
  const std::vector<Case> cases = {
      {page("add-offer.html"), "/add-offer.html"},
      {page_url_with_language(page("add-offer.html"), "de"), "/de/add-offer.html"},
      {page_url_with_language(page("en"), "de"), "/de"},
      {page_url_with_language(page(""), "es"), "/es/"},
      {page_url_with_language(page("index.html"), "es"), "/es/index.html"},
      // Only two letters count as a language; three do not.
      {page_url_with_language(page("eng"), "pt"), "/pt/eng"},
      {page_url_with_language(page_url_with_language(page("x"), "ru"), "uk"), "/uk/x"},
      {PageUrl{.query = {{"location", "X"}},
               .language = "en",
               .location_path = {Full{"germany", "bavaria", "munich", "add-offer.html"}}},
       "/en/germany/bavaria/munich/add-offer.html?location=X"},
      {PageUrl{.language = "es", .location_path = {Region{"spain", "madrid", "add-offer.html"}}},
       "/es/spain/region/madrid/add-offer.html"},
      {PageUrl{.language = "es", .location_path = {City{"spain", "madrid", "add-offer.html"}}},
       "/es/spain/city/madrid/add-offer.html"},
      // A two-letter country stays: only a page path starts with a language to replace.
      {PageUrl{.language = "en", .location_path = {Full{"uk", "england", "leeds", "p.html"}}},
       "/en/uk/england/leeds/p.html"},
      {PageUrl{.language = "es", .location_path = {City{"us", "boston", "add-offer.html"}}},
       "/es/us/city/boston/add-offer.html"},
      {PageUrl{.location_path = {Full{"DE", "by", "m", "p"}}}, "/DE/by/m/p"},
      {page_url_with_query(page_url_with_query(page("a"), "q", "a b&c=d/ü~._-"), "k y", ""),
       "/a?q=a%20b%26c%3Dd%2F%C3%BC~._-&k y="},
      {PageUrl{.query = {{"step", "2"}, {"step", "3"}}, .location_path = {Page{"i"}}},
       "/i?step=2&step=3"},
      {page("a b/c?d#e%f\"<>`{}\x7f\x01\xc3\xa9!$&'()*+,;=:@"),
       "/a%20b%2Fc%3Fd%23e%25f%22%3C%3E%60%7B%7D%7F%01%C3%A9!$&'()*+,;=:@"},
  };
  for (const Case& c : cases) {
    // Names the row by its expected text when a check fails, as the loop shares one line for all
    // rows.
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(page_url_to_string(c.url), c.expected);
  }
}

// Adding a language to the clone must leave the original without one, while the query pair added
// before cloning shows up in both.
TEST(PageUrl, CloneIsIndependent) {
  PageUrl original = page_url_with_query(page("index.html"), "step", "2");
  PageUrl copy = page_url_with_language(page_url_clone(original), "ru");
  EXPECT_EQ(page_url_to_string(original), "/index.html?step=2");
  EXPECT_EQ(page_url_to_string(copy), "/ru/index.html?step=2");
}

TEST(PageUrl, ReadsTheStepPair) {
  struct Case {
    QueryPairs query;
    int step;
  };
  // The result counts from zero, so "step3" gives 2. Matching is exact: "Step2" and the bare "2"
  // fall back to 0, the same as no pair at all. A pair with another key is skipped, not taken as
  // the answer.
  for (const Case& c : std::vector<Case>{{{}, 0},
                                         {{{"step", "step1"}}, 0},
                                         {{{"step", "step2"}}, 1},
                                         {{{"other", "x"}, {"step", "step3"}}, 2},
                                         {{{"step", "step4"}}, 3},
                                         {{{"step", "step5"}}, 0},
                                         {{{"step", "Step2"}}, 0},
                                         {{{"step", "2"}}, 0}}) {
    EXPECT_EQ(read_step_query(c.query), c.step) << ::testing::PrintToString(c.query);
  }
}

TEST(Slug, TransliteratesAndJoinsWordsWithDashes) {
  struct Case {
    const char* text;
    const char* slug;
  };
  // A run of other characters gives one dash, and just between words: " / " in "Region 12 / North"
  // becomes a single "-", and the spaces around "  Baden-Württemberg " leave none at the ends. An
  // apostrophe splits words too, hence "cote-d-ivoire". Text with no word characters gives an
  // empty slug.
  for (const Case& c : std::vector<Case>{{"Mountain View", "mountain-view"},
                                         {"S\u00e3o Paulo", "sao-paulo"},
                                         {"  Baden-W\u00fcrttemberg ", "baden-wurttemberg"},
                                         {"C\u00f4te d'Ivoire", "cote-d-ivoire"},
                                         {"\u041c\u043e\u0441\u043a\u0432\u0430", "moskva"},
                                         {"\u041a\u0438\u0457\u0432", "kiiv"},
                                         {"Region 12 / North", "region-12-north"},
                                         {"!!!", ""},
                                         {"", ""}}) {
    EXPECT_EQ(slugify(c.text), c.slug) << c.text;
  }
}

TEST(Slug, OutputNeedsNoPercentEscapes) {
  // Scripts far from Latin, and bytes that are not valid UTF-8, where a leftover non-ASCII byte
  // would be most likely to show.
  for (const char* text : {"\u6771\u4eac", "\u0391\u03b8\u03ae\u03bd\u03b1", "\xff\xfe broken",
                           "M\u00fcnchen \u00df \u00e6", "\u05ea\u05dc \u05d0\u05d1\u05d9\u05d1"}) {
    const std::string slug = slugify(text);
    // The encoder changes a string just when it holds a byte needing an escape, so equality proves
    // there is none. The slug's exact spelling is left open, and an empty one would pass.
    EXPECT_EQ(percent_encode_path_segment(slug), slug) << text;
  }
}

}  // namespace
}  // namespace zv::page_url
