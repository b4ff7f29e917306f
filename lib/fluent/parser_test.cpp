/*
 * Feeds small FTL texts to the parser and checks the outcome from two sides. Whitespace, escapes
 * and variants are checked through the text a Bundle formats, while junk and attributes are
 * checked on the Resource itself, because bundle_of() expects a text without errors.
 */
#include "lib/fluent/parser.hpp"
#include "lib/fluent/test_support.hpp"

#include <gtest/gtest.h>

namespace zv::fluent {
namespace {

using testing::bundle_of;
using testing::format;
using testing::marks;

// value is the expected text before marks() puts in the real isolation characters.
struct WhitespaceCase {
  std::string source;
  std::string value;
};

TEST(FluentParser, PatternWhitespaceAsTheReferenceFormatter) {
  // In the "first, four, six" case the inline first line has no say in the common indentation, so
  // the 4 and 6 blanks below it become 0 and 2. The bytes C2 A0 are a no-break space, which is
  // text and is not trimmed.
  const WhitespaceCase cases[] = {
      {"a = Hello   \n", "Hello"},
      {"a =     Four\n", "Four"},
      {"a=value\n", "value"},
      {"a = one\n  two\n", "one\ntwo"},
      {"a = one\n\n  two\n", "one\n\ntwo"},
      {"a =\n      six\n    four\n        eight\n", "  six\nfour\n    eight"},
      {"a = first\n    four\n      six\n", "first\nfour\n  six"},
      {"a = x\n{ 3 }\n", "x\n<FSI>3<PDI>"},
      {"a =\xC2\xA0x\n", "\xC2\xA0x"},
      {"a = open { \"{\" } brace\n", "open { brace"},
      {"a = one\r\n  two\r\n", "one\ntwo"},
      {"a = Hello   ", "Hello"},
  };
  for (const auto& c : cases) {
    auto b = bundle_of("en", c.source);
    EXPECT_EQ(format(*b, "a"), marks(c.value)) << c.source;
  }
}

TEST(FluentParser, StringLiteralEscapes) {
  auto b = bundle_of("en", "a = { \"\\u0041\\U01F600\\\"\\\\\" }\n");
  EXPECT_EQ(format(*b, "a"), "A\xF0\x9F\x98\x80\"\\");
}

TEST(FluentParser, VariantPatternsAreTrimmedAndIndentedVariantsEnd) {
  auto b = bundle_of("en",
                     "a =\n"
                     "    { $n ->\n"
                     "        [one] x   \n"
                     "       *[other] y\n"
                     "    }\n"
                     "b = next\n");
  FluentArgs one;
  one.set("n", FluentNumber{1, 0});
  // The blanks after x are gone because a variant's pattern is trimmed on its own, not just the
  // outer one.
  EXPECT_EQ(format(*b, "a", &one), "x");
  // Shows that the closing brace ended the select and the next entry was read normally.
  EXPECT_EQ(format(*b, "b"), "next");
}

// first_error_line counts from 1 and is the start of the broken entry, not the place where parsing
// gave up.
struct JunkCase {
  std::string name;
  std::string source;
  std::vector<std::string> loaded;  // ids that still parse
  std::size_t errors;
  std::size_t first_error_line;
};

TEST(FluentParser, BrokenEntriesBecomeJunkAndLaterEntriesLoad) {
  const JunkCase cases[] = {
      {"tab does not continue", "a = one\n\ttwo\nb = ok\n", {"a", "b"}, 1, 2},
      {"empty value", "a =\nb = ok\n", {"b"}, 1, 1},
      {"select without default", "a = { $n ->\n  [one] x\n  [other] y\n}\nb = ok\n", {"b"}, 1, 1},
      {"two defaults", "a = { $n ->\n *[one] x\n *[other] y\n}\nb = ok\n", {"b"}, 1, 1},
      {"unclosed placeable", "a = { $n\nb = ok\n", {"b"}, 1, 1},
      {"stray closing brace", "a = x } y\nb = ok\n", {"b"}, 1, 1},
      {"indented entry start", "  a = x\nb = ok\n", {"b"}, 1, 1},
      {"digit entry start", "1a = x\nb = ok\n", {"b"}, 1, 1},
      {"function call", "a = { NUMBER($n) }\nb = ok\n", {"b"}, 1, 1},
      {"comments are skipped", "# one\n## two\n###\na = x\n#bad\nb = ok\n", {"a", "b"}, 1, 5},
      {"junk spans to the next entry start", "a = { $n ->\n\n  [one] x\n}\n  more junk\nb = ok\n", {"b"}, 1, 1},
  };
  for (const auto& c : cases) {
    Resource r = parse_resource(c.source);
    std::vector<std::string> ids;
    for (const auto& m : r.messages) ids.push_back(m.id);
    EXPECT_EQ(ids, c.loaded) << c.name;
    ASSERT_EQ(r.errors.size(), c.errors) << c.name;
    if (c.errors) {
      EXPECT_EQ(r.errors.front().line, c.first_error_line) << c.name;
    }
  }
}

TEST(FluentParser, AttributesTermsAndReferences) {
  Resource r = parse_resource(
      "-brand = Zelvora\n"
      "only-attrs =\n"
      "    .title = T\n"
      "msg = Go to { -brand }\n"
      "    .hint = about { msg }\n");
  ASSERT_TRUE(r.errors.empty()) << r.errors.front().message;
  // These size checks stop the test before the indexing that follows could go out of range.
  ASSERT_EQ(r.terms.size(), 1u);
  EXPECT_EQ(r.terms[0].id, "brand");
  ASSERT_EQ(r.messages.size(), 2u);
  // A message without a value is valid as long as it has an attribute.
  EXPECT_FALSE(r.messages[0].value.has_value());
  ASSERT_NE(r.messages[0].attribute("title"), nullptr);
  EXPECT_NE(r.messages[1].attribute("hint"), nullptr);
  EXPECT_EQ(r.messages[1].attribute("missing"), nullptr);
}

}  // namespace
}  // namespace zv::fluent
