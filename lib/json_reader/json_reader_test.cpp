/*
 * Checks that JSON text and already parsed values turn into C++ structs, and that bad input is
 * refused with exact wording and place. Each type to be read is paired with a json_record or
 * json_enum function that lists its JSON names, and read<T> and read_value<T> are called on those
 * types. The result holds either the value or an error, and many tests are tables that compare the
 * error's display() text. The last test checks how doubles are written as text.
 */
#include "lib/json_reader/json_reader.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <variant>

namespace zv::json_reader {
namespace {

enum class Level { Low, High };

constexpr auto json_enum(Of<Level>) {
  return enumeration("Level", unit("low", Level::Low), unit("high", Level::High));
}

struct Named {
  std::string name;
  bool operator==(const Named&) const = default;
};
using Tag = std::variant<Level, std::string, Named>;

constexpr auto json_record(Of<Named>) { return record("Named", field("name", &Named::name)); }

// `Plain` carries nothing and stands for a fixed value, while `Text` and `Named` carry a payload
// that the lambda wraps into the variant. So `"Plain"` is complete by itself, but `Text` needs the
// form `{"Text": "hi"}`.
constexpr auto json_enum(Of<Tag>) {
  return enumeration("Tag", unit("Plain", Tag{Level::Low}),
                     newtype<std::string>("Text", [](std::string s) { return Tag{std::move(s)}; }),
                     newtype<Named>("Named", [](Named n) { return Tag{std::move(n)}; }));
}

struct Inner {
  bool flag = false;
  std::map<std::string, bool> marks;
  bool operator==(const Inner&) const = default;
};

constexpr auto json_record(Of<Inner>) {
  return record("Inner", field("flag", &Inner::flag), field("marks", &Inner::marks));
}

// When left out of an object, `score` and `level` stay empty and `note` keeps "none". `count` must
// be given: its initializer of 0 does not make it optional.
struct Outer {
  std::string name;
  std::optional<double> score;
  std::vector<Inner> items;
  std::uint32_t count = 0;
  std::string note = "none";
  std::optional<Level> level;
};

// The order is part of the format, since an array is read by position: in `["n", null, [], 1, "t",
// null]` the 1 is `count` and "t" is `note`.
constexpr auto json_record(Of<Outer>) {
  return record("Outer", field("name", &Outer::name), field("score", &Outer::score), field("items", &Outer::items),
                field("count", &Outer::count), defaulted("note", &Outer::note), field("level", &Outer::level));
}

struct OnlyDefaulted {
  // Not empty, so that a kept default can be told from an empty list. The braces make one element
  // of value 7, not seven elements.
  std::vector<std::int64_t> values{7};
};
constexpr auto json_record(Of<OnlyDefaulted>) { return record("OnlyDefaulted", defaulted("values", &OnlyDefaulted::values)); }

struct One {
  std::int8_t small = 0;
};
constexpr auto json_record(Of<One>) { return record("One", field("small", &One::small)); }

struct Anything {
  RawValue any;
  std::array<double, 2> pair{};
  float narrow = 0;
  std::int64_t wide = 0;
};
constexpr auto json_record(Of<Anything>) {
  return record("Anything", field("any", &Anything::any), field("pair", &Anything::pair),
                field("narrow", &Anything::narrow), field("wide", &Anything::wide));
}

// Folds both outcomes into one string, so that a table can mix accepted texts, which give "read",
// with refused ones.
std::string error_of(std::string_view text) {
  auto r = read<Outer>(text);
  return r ? std::string("read") : r.error().display();
}

TEST(JsonReader, ReadsRecordsFromObjectsAndArrays) {
  auto r = read<Outer>(R"({"level": "high", "name": "a\"\u00e9\ud83d\ude00", "extra": [{"deep": [1, -2.5e3, null]}],
                          "score": 2, "items": [{"flag": true, "marks": {"x": true, "x": false}}], "count": 42})");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->name, "a\"\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(r->score, 2.0);
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0], (Inner{true, {{"x", false}}}));  // a repeated map key keeps its last value
  EXPECT_EQ(r->count, 42u);
  EXPECT_EQ(r->note, "none");
  EXPECT_EQ(r->level, Level::High);

  // By position, null fills the place of an empty optional, and the inner `[false, {}]` is itself
  // a record. 4294967295 is the largest u32, and `{"low": null}` means the same as `"low"`.
  auto a = read<Outer>(R"(["n", null, [[false, {}]], 4294967295, "told", {"low": null}])");
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->score, std::nullopt);
  EXPECT_EQ(a->items, std::vector<Inner>{Inner{}});
  EXPECT_EQ(a->count, 4294967295u);
  EXPECT_EQ(a->note, "told");
  EXPECT_EQ(a->level, Level::Low);

  // An empty array is enough because the only member is defaulted; One, whose member is not,
  // refuses it with a length error.
  auto d = read<OnlyDefaulted>("[]");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->values, std::vector<std::int64_t>{7});
  // The magnitude 9223372036854775808 is one more than the largest i64, so this value cannot be
  // read as a positive i64 and then negated.
  EXPECT_EQ(read<OnlyDefaulted>(R"({"values": [-9223372036854775808]})")->values,
            std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min()});
}

TEST(JsonReader, RefusesWithSerdeTexts) {
  // Holds all the members Outer requires, so a case that appends one more fails because of that
  // member alone.
  const std::string base = R"("name": "n", "score": null, "items": [], "count": 1)";
  struct Case {
    std::string text;
    std::string error;
  };
  // Syntax errors end with a line and column; errors about a value's type, range or name show none
  // here. A null `score` counts as given, so a second one is a duplicate. Numbers are classed
  // before they are fitted to the member: 4294967296 is an integer one past the largest u32, so an
  // invalid value, but 1e2 is floating point, so an invalid type. -0 is floating point too, as an
  // integer has no negative zero. A `level` object may hold only one entry, hence the error at the
  // comma in column 62.
  const Case cases[] = {
      {"{" + base + R"(, "name": "m"})", "duplicate field `name`"},
      {R"({"name": "n", "items": [], "count": 1})", "read"},  // optional members may be absent
      {R"({"name": "n", "items": []})", "missing field `count`"},
      {R"({"name": null, "items": [], "count": 1})", "invalid type: null, expected a string"},
      {"{" + base + R"(, "note": null})", "invalid type: null, expected a string"},
      {"{" + base + R"(, "score": "1"})", "duplicate field `score`"},
      {R"({"name": 5, "items": [], "count": 1})", "invalid type: integer `5`, expected a string"},
      {R"({"name": "n", "items": [{"flag": "yes", "marks": {}}], "count": 1})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"name": "n", "items": [{"flag": true, "marks": {"a": null}}], "count": 1})",
       "invalid type: null, expected a boolean"},
      {R"({"name": "n", "items": [{"flag": true}], "count": 1})", "missing field `marks`"},
      {R"({"name": "n", "items": ["x\n"], "count": 1})", "invalid type: string \"x\\n\", expected struct Inner"},
      {R"({"name": "n", "items": [[true]], "count": 1})", "invalid length 1, expected struct Inner with 2 elements"},
      {R"({"name": "n", "items": {}, "count": 1})", "invalid type: map, expected a sequence"},
      {R"({"name": "n", "items": [], "count": 1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"name": "n", "items": [], "count": 1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"name": "n", "items": [], "count": 1e2})", "invalid type: floating point `100.0`, expected u32"},
      {R"({"name": "n", "items": [], "count": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"name": "n", "items": [], "count": -0})", "invalid type: floating point `-0.0`, expected u32"},
      {R"({"name": "n", "items": [], "count": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"name": "n", "items": [], "count": true})", "invalid type: boolean `true`, expected u32"},
      {R"({"name": "n", "items": [], "count": 1, "score": []})", "invalid type: sequence, expected f64"},
      {R"({"name": "n", "items": [], "count": 1, "level": "HIGH"})", "unknown variant `HIGH`, expected `low` or `high`"},
      {R"({"name": "n", "items": [], "count": 1, "level": {"high": 1}})", "invalid type: integer `1`, expected unit"},
      {R"({"name": "n", "items": [], "count": 1, "level": {"high": null, "low": null}})",
       "expected value at line 1 column 62"},
      {R"({"name": "n", "items": [], "count": 1, "level": 3})", "expected value at line 1 column 49"},
      {R"(["n", null, []])", "invalid length 3, expected struct Outer with 6 elements"},
      {R"(["n", null, [], 1, "t", null, 0])", "trailing characters at line 1 column 31"},
      {R"("Outer")", "invalid type: string \"Outer\", expected struct Outer"},
      {R"({"name": "n", "items": [], "count": 1} x)", "trailing characters at line 1 column 40"},
      {R"({"name": "n", "items": [], "count": 1,})", "trailing comma at line 1 column 39"},
      {"{\"name\": \"n\",\n \"skip\": [1 2]}", "expected `,` or `]` at line 2 column 13"},
      {R"({"name": "n" "items": []})", "expected `,` or `}` at line 1 column 14"},
      {R"({"name": "n", "items" []})", "expected `:` at line 1 column 23"},
      {R"({"name": "n", "items": [], "count": 01})", "invalid number at line 1 column 38"},
      {R"({"name": "n", "items": [], "count": 1e400})", "number out of range at line 1 column 42"},
      {R"({"name": "n", "skip": 1e400, "items": [], "count": 1})", "read"},  // skipped values keep their form only
      {R"({"name": "n", "skip": [1, {"a": tru}], "items": [], "count": 1})", "expected ident at line 1 column 36"},
      {R"({"name": "\x", "items": [], "count": 1})", "invalid escape at line 1 column 13"},
      {"{\"name\": \"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {"{\"name\": \"\xc3(\"}", "invalid unicode code point at line 1 column 14"},
      {R"({"name": "\ud800x"})", "unexpected end of hex escape at line 1 column 17"},
      {R"({"name": "n")", "EOF while parsing an object at line 1 column 12"},
      {R"({"name": "n)", "EOF while parsing a string at line 1 column 11"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(JsonReader, ReadsExternallyTaggedChoices) {
  struct Case {
    std::string text;
    std::optional<Tag> value;
    std::string error;
  };
  // A choice object needs exactly one entry: `{}` fails at column 2, where a name should stand,
  // and the text with both `Text` and `Named` fails at column 13, the comma after the first entry.
  // `"Text"` alone is a known name without its payload, so its error differs from the one for an
  // unknown name.
  const Case cases[] = {
      {R"("Plain")", Tag{Level::Low}, ""},
      {R"({"Plain": null})", Tag{Level::Low}, ""},
      {R"({"Text": "hi"})", Tag{std::string("hi")}, ""},
      {R"({"Named": {"name": "x", "other": 1}})", Tag{Named{"x"}}, ""},
      {R"({"Named": ["x"]})", Tag{Named{"x"}}, ""},
      {R"("Text")", std::nullopt, "invalid type: unit variant, expected newtype variant"},
      {R"({"Text": 5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"({"Other": 5})", std::nullopt, "unknown variant `Other`, expected one of `Plain`, `Text`, `Named`"},
      {R"({})", std::nullopt, "expected value at line 1 column 2"},
      {R"({"Text": "a", "Named": {}})", std::nullopt, "expected value at line 1 column 13"},
      {R"(["Text"])", std::nullopt, "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = read<Tag>(c.text);
    if (c.value) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().display();
      // Variants are equal only if they hold the same alternative, so a plain string "x" would not
      // pass for Named{"x"}.
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().display(), c.error) << c.text;
    }
  }
}

TEST(JsonReader, NumbersArraysAndRawValues) {
  auto r = read<Anything>(R"({"any": {"k": [1, "\u0041"]} , "pair": [13, 52.5], "narrow": 0.1, "wide": -5})");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->any.text, R"({"k": [1, "\u0041"]})");
  EXPECT_EQ(r->pair[0], 13.0);
  EXPECT_EQ(r->pair[1], 52.5);
  EXPECT_EQ(r->narrow, 0.1f);
  EXPECT_EQ(r->wide, -5);

  EXPECT_EQ(read<Anything>(R"({"any": 1, "pair": [1], "narrow": 0, "wide": 0})").error().display(),
            "invalid length 1, expected an array of length 2");
  // A short array is a length error, but a long one is a syntax error: after two values the third,
  // at column 27, stands where `]` is needed.
  EXPECT_EQ(read<Anything>(R"({"any": 1, "pair": [1, 2, 3], "narrow": 0, "wide": 0})").error().display(),
            "trailing characters at line 1 column 27");
  EXPECT_EQ(read<Anything>(R"({"pair": [1, 2], "narrow": 0, "wide": 0})").error().display(), "missing field `any`");
  // This is 2^63, one past the largest i64, and is still reported as an integer. The number in the
  // next check is 2^64, which no longer fits 64 unsigned bits and is reported as floating point,
  // so the complaint changes from value to type.
  EXPECT_EQ(read<Anything>(R"({"any": 1, "pair": [1, 2], "narrow": 0, "wide": 9223372036854775808})").error().display(),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(read<Anything>(R"({"any": 1, "pair": [1, 2], "narrow": 0, "wide": 18446744073709551616})").error().display(),
            "invalid type: floating point `1.8446744073709552e19`, expected i64");
  EXPECT_EQ(read<One>(R"({"small": -129})").error().display(), "invalid value: integer `-129`, expected i8");
  EXPECT_EQ(read<One>(R"({"small": -128})")->small, -128);
  EXPECT_EQ(read<One>(R"([1])")->small, 1);
  EXPECT_EQ(read<One>(R"([])").error().display(), "invalid length 0, expected struct One with 1 element");
  // A number too small for a double becomes zero, whereas one too large, such as 1e400, is an
  // error.
  EXPECT_EQ(read<double>("1e-400").value(), 0.0);
  EXPECT_EQ(read<double>("-12.5E+1").value(), -125.0);
}

struct Tree {
  std::vector<Tree> children;
};
constexpr auto json_record(Of<Tree>) { return record("Tree", field("children", &Tree::children)); }

TEST(JsonReader, DeepNestingStopsAtTheLimit) {
  // Each step opens an object and an array, so depth 2 gives `{"children": [{"children": []}]}`
  // and depth 63 gives 126 nested containers.
  auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{\"children\": [";
    for (int i = 0; i < depth; ++i) text += "]}";
    return text;
  };
  EXPECT_TRUE(read<Tree>(nested(63)));
  auto deep = read<Tree>(nested(100000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
  // Skipped members are walked without recursion and have no limit.
  EXPECT_TRUE(read<Tree>("{\"children\": [], \"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}"));
}

TEST(JsonReader, ErrorsKeepTheirPlace) {
  auto r = read<Outer>("{\n  \"name\": 1}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().category(), Error::Category::Data);
  EXPECT_EQ(r.error().message(), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(r.error().debug(), "Error(\"invalid type: integer `1`, expected a string\", line: 2, column: 12)");
  EXPECT_EQ(read<Outer>("[").error().category(), Error::Category::Eof);
}

TEST(JsonReader, ReadsParsedValues) {
  // A parsed tree follows the same member rules as text: `score` and `level` may be absent, and
  // taking out `count` gives the same error.
  auto value = nlohmann::json::parse(R"({"name": "n", "items": [{"flag": false, "marks": {"a": true}}], "count": 3})");
  auto r = read_value<Outer>(value);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->items[0].marks.at("a"), true);
  value.erase("count");
  EXPECT_EQ(read_value<Outer>(value).error().display(), "missing field `count`");
}

TEST(JsonReader, FloatTexts) {
  struct Case {
    double value;
    const char* json;
    const char* debug;
  };
  // The two styles differ only at 0.00001. Whole numbers written without an exponent keep a `.0`,
  // and among the large values the exponent appears at 1e16, not yet at 1e15.
  const Case cases[] = {
      {0.0, "0.0", "0.0"},          {-0.0, "-0.0", "-0.0"},      {1.0, "1.0", "1.0"},
      {0.1, "0.1", "0.1"},          {-2.5, "-2.5", "-2.5"},      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {1e16, "1e16", "1e16"},       {1.5e17, "1.5e17", "1.5e17"}, {0.0001, "0.0001", "0.0001"},
      {0.00001, "0.00001", "1e-5"}, {1.5e-6, "1.5e-6", "1.5e-6"}, {123.456, "123.456", "123.456"},
      {std::nan(""), "NaN", "NaN"}, {-INFINITY, "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_text(c.value, FloatStyle::Json), c.json) << c.json;
    EXPECT_EQ(float_text(c.value, FloatStyle::Debug), c.debug) << c.debug;
  }
}

}  // namespace
}  // namespace zv::json_reader
