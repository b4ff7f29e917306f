/*
 * Runs Fluent source through parsing, a Bundle and formatting, and compares the exact text and the
 * exact error list. The cases cover variant choice by value and plural category, where isolation
 * marks go, what failures look like, the placeable limit and duplicate ids. Expected texts spell
 * the invisible marks as <FSI> and <PDI>, and marks() turns them into the form that the formatter
 * writes.
 */
#include "lib/fluent/bundle.hpp"
#include "lib/fluent/test_support.hpp"

#include <gtest/gtest.h>

namespace zv::fluent {
namespace {

using testing::bundle_of;
using testing::format;
using testing::marks;

// The three variants differ in the ending of the last word, so the output shows which one was
// taken. Numbers reach [many] through their category, as 5 and 111 do; the text argument "3"
// matches no key and gets there because [many] is the default.
constexpr std::string_view kRuMinSymbols =
    "min-symbols =\n"
    "    { $count ->\n"
    "        [one] минимум { $count } символ\n"
    "        [few] минимум { $count } символа\n"
    "       *[many] минимум { $count } символов\n"
    "    }\n";

FluentArgs args(std::initializer_list<std::pair<std::string, FluentValue>> items) {
  FluentArgs a;
  for (const auto& [k, v] : items) a.set(k, v);
  return a;
}
// Zero fraction digits means a whole number is written without a decimal part: num(2) gives "2".
FluentValue num(double v) { return FluentNumber{v, 0}; }

// One formatting: source is parsed for locale, then the message named id is formatted with args.
struct OracleCase {
  std::string locale;
  std::string source;
  std::string id;
  FluentArgs args;
  std::string output;  // with <FSI>/<PDI>
};

// Byte-exact outputs of the reference formatter, isolation on.
TEST(FluentBundle, MatchesTheReferenceFormatter) {
  const std::string select_en =
      "sel =\n    { $n ->\n        [one] one item\n       *[other] { $n } items\n    }\n";
  // Mixes a numeric key with a named one. 0 matches [0] by value, 1 fails that and matches [one]
  // by its English category, and 2 falls to the default.
  const std::string exact =
      "exact =\n    { $n ->\n        [0] none\n        [one] one\n       *[other] many\n    }\n";
  // The select stands between texts, so its whole result is marked. The variant { $n } is a lone
  // placeable and adds no marks of its own, so 3 gives a single pair.
  const std::string need = "a = Need { $n ->\n        [one] one\n       *[other] { $n }\n    } chars\n";
  const std::string uk =
      "min-symbols =\n    { $count ->\n        [one] мінімум { $count } символ\n"
      "        [few] мінімум { $count } символи\n       *[many] мінімум { $count } символів\n    }\n";
  const std::string ru(kRuMinSymbols);
  const OracleCase cases[] = {
      {"en", "min-symbols=minimum { $count } symbols required", "min-symbols", args({{"count", num(2)}}),
       "minimum <FSI>2<PDI> symbols required"},
      {"en", "min-symbols=minimum { $count } symbols required", "min-symbols", args({{"count", num(1)}}),
       "minimum <FSI>1<PDI> symbols required"},
      {"en", "post-creation-step-counter = Step { $current } / { $total }", "post-creation-step-counter",
       args({{"current", num(2)}, {"total", num(4)}}), "Step <FSI>2<PDI> / <FSI>4<PDI>"},
      {"en", "hobby-step-custom-too-short = Hobby name must be at least { $min } characters",
       "hobby-step-custom-too-short", args({{"min", num(3)}}), "Hobby name must be at least <FSI>3<PDI> characters"},
      {"en", "only-var = { $count }", "only-var", args({{"count", num(5)}}), "5"},
      {"ru", ru, "min-symbols", args({{"count", num(1)}}), "минимум <FSI>1<PDI> символ"},
      {"ru", ru, "min-symbols", args({{"count", num(3)}}), "минимум <FSI>3<PDI> символа"},
      {"ru", ru, "min-symbols", args({{"count", num(5)}}), "минимум <FSI>5<PDI> символов"},
      {"ru", ru, "min-symbols", args({{"count", num(21)}}), "минимум <FSI>21<PDI> символ"},
      {"ru", ru, "min-symbols", args({{"count", num(22)}}), "минимум <FSI>22<PDI> символа"},
      {"ru", ru, "min-symbols", args({{"count", num(111)}}), "минимум <FSI>111<PDI> символов"},
      {"ru", ru, "min-symbols", args({{"count", std::string("3")}}), "минимум <FSI>3<PDI> символов"},
      {"uk", uk, "min-symbols", args({{"count", num(1)}}), "мінімум <FSI>1<PDI> символ"},
      {"uk", uk, "min-symbols", args({{"count", num(3)}}), "мінімум <FSI>3<PDI> символи"},
      {"uk", uk, "min-symbols", args({{"count", num(5)}}), "мінімум <FSI>5<PDI> символів"},
      {"en", select_en, "sel", args({{"n", num(1)}}), "one item"},
      {"en", select_en, "sel", args({{"n", num(0)}}), "<FSI>0<PDI> items"},
      {"en", select_en, "sel", args({{"n", num(2)}}), "<FSI>2<PDI> items"},
      {"en", exact, "exact", args({{"n", num(0)}}), "none"},
      {"en", exact, "exact", args({{"n", num(1)}}), "one"},
      {"en", exact, "exact", args({{"n", num(2)}}), "many"},
      {"en", need, "a", args({{"n", num(3)}}), "Need <FSI>3<PDI> chars"},
  };
  for (const auto& c : cases) {
    // A new bundle for each case, since the sources reuse ids such as min-symbols.
    auto b = bundle_of(c.locale, c.source);
    EXPECT_EQ(format(*b, c.id, &c.args), marks(c.output)) << c.locale << ": " << c.source;
  }
}

// Same message shape as the step counter case above, which has marks around both numbers when
// isolation is on.
TEST(FluentBundle, IsolationOffLeavesNoMarks) {
  auto b = bundle_of("en", "a = Step { $current } / { $total }", {.use_isolating = false});
  auto a = args({{"current", num(2)}, {"total", num(4)}});
  EXPECT_EQ(format(*b, "a", &a), "Step 2 / 4");
}

// Each source places its placeable next to text, so a missing pair of marks comes from the kind of
// placeable and not from its standing alone. The attr message's own value is the exception, and it
// is not formatted here.
TEST(FluentBundle, ReferencesAndLiteralsAreNotIsolatedButNestedPlaceablesAreOnce) {
  auto b = bundle_of("en",
                     "-brand = Zelvora\n"
                     "app = Zelvora\n"
                     "term = Go to { -brand }\n"
                     "msg = Go to { app }\n"
                     "lit = Hello { \"world\" }\n"
                     "nested = Got { { $n } }\n"
                     "number = Pi { 3.140 }\n"
                     "attr = { app }\n"
                     "    .title = About { app }\n");
  auto n = args({{"n", num(7)}});
  EXPECT_EQ(format(*b, "term"), "Go to Zelvora");
  EXPECT_EQ(format(*b, "msg"), "Go to Zelvora");
  EXPECT_EQ(format(*b, "lit"), "Hello world");
  EXPECT_EQ(format(*b, "nested", &n), marks("Got <FSI>7<PDI>"));
  // The number literal keeps its three written digits, including the final zero.
  EXPECT_EQ(format(*b, "number"), marks("Pi <FSI>3.140<PDI>"));
  std::vector<FormatError> errors;
  // Formats the attribute's pattern itself. No arguments are needed, because its one placeable is
  // a message reference.
  EXPECT_EQ(b->format_pattern(b->get_message("attr")->attribute("title")->value, nullptr, errors), "About Zelvora");
  EXPECT_TRUE(errors.empty());
}

// The message to format is a; other messages in source exist to be referenced. The error list is
// compared whole, so an extra or missing entry fails the case.
struct FailureCase {
  std::string source;
  std::string output;
  std::vector<FormatError> errors;
};

TEST(FluentBundle, FailuresAreReportedAndShownInBraces) {
  const FailureCase cases[] = {
      {"a = minimum { $count } symbols required", "minimum <FSI>{$count}<PDI> symbols required",
       {{"Unknown variable: $count"}}},
      {"a = see { nothing }", "see {nothing}", {{"Unknown message: nothing"}}},
      {"a = see { -nothing }", "see {-nothing}", {{"Unknown term: -nothing"}}},
      {"a = see { b.nope }\nb = x", "see {b.nope}", {{"Unknown attribute: b.nope"}}},
      {"a = see { b }\nb =\n    .t = x", "see {b}", {{"No value: b"}}},
      {"a = loop { b }\nb = { a }", "loop {???}", {{"Cyclic reference"}}},
      // A failed selector takes the default variant.
      {"a = { $n ->\n  [one] one\n *[other] other\n}", "other", {{"Unknown variable: $n"}}},
  };
  for (const auto& c : cases) {
    auto b = bundle_of("en", c.source);
    std::vector<FormatError> errors;
    EXPECT_EQ(format(*b, "a", nullptr, &errors), marks(c.output)) << c.source;
    EXPECT_EQ(errors, c.errors) << c.source;
  }
}

TEST(FluentBundle, TooManyPlaceablesAbortTheFormatting) {
  // Each level doubles the expansion: l5 expands 62 placeables, l6 126.
  std::string source = "l0 = x\n";
  // Every level refers to the previous one twice. That is no cycle, since the first use has
  // finished before the second starts. The counts follow from 2 + 2 times the level below: 2, 6,
  // 14, 30, 62, 126.
  for (int i = 1; i <= 6; ++i) {
    auto prev = "l" + std::to_string(i - 1);
    source += "l" + std::to_string(i) + " = { " + prev + " }{ " + prev + " }\n";
  }
  auto b = bundle_of("en", source);
  std::vector<FormatError> errors;
  // The limit is hit at the 101st placeable, after some x's were written; the result shows that
  // this partial text is discarded.
  EXPECT_EQ(format(*b, "l6", nullptr, &errors), "{???}");
  // Must stop the test on failure, because the next line reads errors[0].
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "Too many placeables expanded: 101, max allowed is 100");
  // Formatting appends to the list, so the abort's entry would otherwise still be there for the
  // last check.
  errors.clear();
  // l5 stays under the limit with 62 placeables and reaches l0 by 2^5 = 32 paths, each adding one
  // x.
  EXPECT_EQ(format(*b, "l5", nullptr, &errors), std::string(32, 'x'));
  EXPECT_TRUE(errors.empty());
}

TEST(FluentBundle, DuplicateIdsAreRefusedAndTheFirstStays) {
  Bundle b(*langid::parse("en"));
  // The resource is handed over as a temporary pointer, so the later lookups also depend on the
  // bundle keeping it alive.
  ASSERT_TRUE(b.add_resource(std::make_shared<Resource>(parse_resource("a = first\n-t = x\n"))));
  auto second = b.add_resource(std::make_shared<Resource>(parse_resource("a = second\n-t = y\nc = new\n")));
  ASSERT_FALSE(second.has_value());
  // Refused messages are listed before refused terms, whatever their order in the source.
  EXPECT_EQ(second.error(), (std::vector<std::string>{"message a", "term -t"}));
  EXPECT_EQ(format(b, "a"), "first");
  // The new id c is present although its resource had two entries refused.
  EXPECT_EQ(format(b, "c"), "new");
}

}  // namespace
}  // namespace zv::fluent
