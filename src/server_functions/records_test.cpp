/*
 * Checks the text going in and out of the server functions. Bracket-key bodies pass through
 * decode_args into argument records, and records pass through write_json and debug_text back into
 * text, with exact strings compared at each end. Most checks are tables of input and expected
 * output walked by one loop, so a new case is usually one more row. Error wording is compared in
 * full as well, so rewording a message breaks a row here. The tests share only the constant id and
 * the small helpers, and can run in any order.
 */
#include "src/server_functions/records.hpp"

#include "lib/json_reader/json_reader.hpp"
#include "lib/text/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace std::string_literals;

namespace zv::server_functions {
namespace {

// Lower case on purpose: this is the form ids are printed in, so the upper-case spelling of the
// same id used further down must come out as this text.
const std::string kUuid = "0b7e2a4c-35d4-4f8e-9a51-2c6f1d0e9b3a";

// The text must be a valid UUID: the parse result is dereferenced without a check, so bad text
// belongs in a decoding case, not here.
db::Uuid uuid(std::string_view text) { return *db::Uuid::parse(text); }

// Turns a decode into one comparable string: the error message, or the marker "<decoded>" when the
// body was accepted. A row that wrongly decodes then shows up as a plain text mismatch instead of
// reading an error that is not there.
template <typename Args>
std::string failure(std::string_view body) {
  auto decoded = decode_args<Args>(body);
  return decoded ? std::string("<decoded>") : decoded.error();
}

UpdateCommand command(std::string_view body) {
  auto decoded = decode_args<AcceptArgs>(body);
  // Records the failure but goes on, so the remaining rows of the caller's table still run. The
  // default command returned below could look like a real answer, so this line is what makes the
  // test fail.
  if (!decoded) ADD_FAILURE() << body << ": " << decoded.error();
  return decoded ? decoded->command : UpdateCommand{};
}

// Fixes which fault is reported when a body has several. A bad value that is present wins over
// absent fields: latitude=abc gives the float message although longitude and language_code are
// missing too. The first key also settles the kind of a level: tags[x] before tags[0] complains of
// a seq put into a non-seq, and the reverse order complains of a map.
TEST(ArgumentDecoding, EveryFailureAnswersWithItsMessage) {
  const std::string variants = "expected one of `Hobby`, `Describe`, `Location`";
  struct Case {
    std::string body;
    std::string message;
  };
  // Two kinds of offset appear in these messages. Parser positions count raw bytes of the body,
  // escapes included: "command[Hobby][Hobby%E2%82" is 26 bytes long and stops at 26. UTF-8 indexes
  // count decoded bytes within the one value: in ab%E2%82%28 the two-byte fault starts at index 2,
  // after "ab". A sequence cut off by the end of the value is "incomplete", while one broken by a
  // wrong byte is "invalid".
  const Case accept_cases[] = {
      {"", "missing field `command`"},
      {"command[Hobbies][HobbyId]=x", "unknown variant `Hobbies`, " + variants},
      {"command=Hobbies", "unknown variant `Hobbies`, " + variants},
      {"command[Hobby][Other]=x", "unknown variant `Other`, expected `HobbyId` or `OwnHobby`"},
      {"command=Hobby", "this value can only deserialize to a UnitVariant"},
      {"command[Describe][tags][]=New", "this value can only deserialize to a UnitVariant"},
      {"command[0]=x", "OrderedSeq({0: Flat(\"x\")}) does not appear to be an enum"},
      {"command[]=x", "Sequence([Flat(\"x\")]) does not appear to be an enum"},
      {"command[Hobby][OwnHobby][hobby]=chess", "missing field `language_code`"},
      {"command[Location][coordinates][latitude]=abc", "invalid float literal"},
      {"command[Location][coordinates][latitude]=", "cannot parse float from empty string"},
      {"command[Describe][title_or_parent][ParentPost][id]=not-a-uuid",
       "UUID parsing failed: " + db::Uuid::parse("not-a-uuid").error()},
      {"command[Hobby][HobbyId]=a&command[Hobby][HobbyId]=b", "Multiple values for one key: \"HobbyId\""},
      {"command[Describe][tags][0][New]=a&command[Describe][tags][0][New]=b", "Multiple values for one key: \"New\""},
      {"command[Describe][tags][1]=a&command[Describe][tags][1]=b&command[Describe][offer]=o",
       "Multiple values for one key: \"1\""},
      {"command=Hobby&command[Hobby][HobbyId]=x", "Attempted to insert map value into non-map structure"},
      {"command[Describe][tags][x]=a&command[Describe][tags][0][New]=b",
       "Attempted to insert seq value into non-seq structure"},
      {"command[Describe][tags][0][New]=b&command[Describe][tags][x]=a",
       "Attempted to insert map value into non-map structure"},
      {"command[Hobby][HobbyId]=%FF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"command[Hobby][HobbyId]=ab%E2%82%28", "invalid utf-8 sequence of 2 bytes from index 2"},
      {"command[Hobby][Hobby%E2%82", "parsing failed with error: 'query string ended before expected' at position: 26"},
      {"command[Hobby][HobbyId]=%E2%82", "incomplete utf-8 byte sequence from index 0"},
      {"command[Hob", "parsing failed with error: 'query string ended before expected' at position: 11"},
      {"command[Hob&x=1", "parsing failed with error: 'query string ended before expected' at position: 11"},
      {"command[Describe][tags][][New]=a",
       "parsing failed with error: 'non-indexed sequence of structs not supported' at position: 25"},
      {"command[Describe][tags][]", "parsing failed with error: 'query string ended before expected' at position: 25"},
      {"command[Describe][tags][99999999999999999999][New]=a", "number too large to fit in target type"},
      {"command[Describe][tags][1x][New]=a", "invalid digit found in string"},
  };
  for (const auto& c : accept_cases) EXPECT_EQ(failure<AcceptArgs>(c.body), c.message) << c.body;

  // Number fields are stricter than C's strtod, which would take 0x10, a leading space and nan(1).
  // The row with %2B-1 decodes to "+-1", so skipping a leading plus must not let a second sign
  // through. The three bracketed rows show that each kind of nested level has its own wording.
  const Case reverse_cases[] = {
      {"lang=en&lat=abc&lng=1", "invalid float literal"},
      {"lang=en&lat=&lng=1", "cannot parse float from empty string"},
      {"lang=en&lat[x]=1&lng=1", "Expected: f64, got a Map"},
      {"lang=en&lat[]=1&lng=1", "Expected: f64, got a Sequence"},
      {"lang=en&lat[0]=1&lng=1", "Expected: f64, got an OrderedSequence"},
      {"lang=en&lat=1", "missing field `lng`"},
      {"lang=en&lat=0x10&lng=1", "invalid float literal"},
      {"lang=en&lat= 1&lng=1", "invalid float literal"},
      {"lang=en&lat=%2B-1&lng=1", "invalid float literal"},
      {"lang=en&lat=nan(1)&lng=1", "invalid float literal"},
      {"lang=en&lat=1e&lng=1", "invalid float literal"},
  };
  for (const auto& c : reverse_cases) EXPECT_EQ(failure<ReverseGeoArgs>(c.body), c.message) << c.body;

  EXPECT_EQ(failure<SearchArgs>("lang[x]=en&query=a"), "invalid type: map, expected a string");
  EXPECT_EQ(failure<SearchArgs>("lang=en&lang=es&query=a"), "Multiple values for one key: \"lang\"");
  // Broken UTF-8 in a key fails the whole body even though no field has that name, unlike a
  // repeated or conflicting key, which matters only to a field that reads it.
  EXPECT_EQ(failure<SearchArgs>("%FF=1&lang=en&query=a"), "invalid utf-8 sequence of 1 bytes from index 0");
  // A function without arguments takes any body the reader accepts, but not a broken one.
  EXPECT_EQ(failure<NoArgs>("anything=1&x[y][z]=2&x=3"), "<decoded>");
  EXPECT_EQ(failure<NoArgs>("x[y"), "parsing failed with error: 'query string ended before expected' at position: 3");
}

// The reader stores a repeated or conflicting key as an invalid entry in its tree instead of
// stopping, and the message surfaces only when a field asks for that entry. Here "other" is
// repeated and "more" is both flat and nested, but SearchArgs reads neither, so lang and query
// still decode.
TEST(ArgumentDecoding, KeyFaultsPassUnnoticedUnderKeysThatNameNoField) {
  auto args = decode_args<SearchArgs>("other=1&other=2&more=a&more[b]=c&lang=en&query=ch");
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->lang, "en");
  EXPECT_EQ(args->query, "ch");
}

TEST(ArgumentDecoding, ReadsEveryCommandShape) {
  const std::string id = "0B7E2A4C-35D4-4F8E-9A51-2C6F1D0E9B3A";  // upper-case hex is read too
  struct Case {
    std::string body;
    UpdateCommand expected;
  };
  // The in_place_index numbers follow the order of the alternatives in UpdateCommand: 0 Hobby, 1
  // Describe, 2 Location. Reordering that variant breaks these rows. Tags are ordered by their
  // index and not by arrival, and gaps are closed: [3]=b sent before [1]=a gives a, b. Absent tags
  // decode to an empty list, whereas other absent fields are errors. A raw plus in a value is a
  // space, so "Board+games%2B" reads as "Board games+".
  const Case cases[] = {
      {"command[Hobby][HobbyId]=", UpdateCommand(std::in_place_index<0>, HobbyId{""})},
      {"command[Hobby][OwnHobby][hobby]=Board+games%2B&command[Hobby][OwnHobby][language_code]=en",
       UpdateCommand(std::in_place_index<0>, OwnHobby{"Board games+", "en"})},
      {"command[Describe][tags][3][New]=b&command[Describe][offer]=o&command[Describe][post_type_code]=p"
       "&command[Describe][title_or_parent][Title]=t&command[Describe][tags][1][New]=a",
       UpdateCommand(std::in_place_index<1>, DescribeStep{Title{"t"}, "o", "p", {NewTag{"a"}, NewTag{"b"}}})},
      {"command[Describe][tags][0][Existing][id]=" + kUuid + "&command[Describe][tags][0][Existing][name]=n"
       "&command[Describe][title_or_parent][ParentPost][id]=" + id +
           "&command[Describe][title_or_parent][ParentPost][title]=first&command[Describe][offer]=o"
           "&command[Describe][post_type_code]=p",
       UpdateCommand(std::in_place_index<1>, DescribeStep{RootListingSummary{uuid(kUuid), "first"}, "o", "p",
                                                          {UserHobbyTagSummary{uuid(kUuid), "n"}}})},
      {"command[Describe][offer]=o&command[Describe][post_type_code]=p&command[Describe][title_or_parent][Title]=t",
       UpdateCommand(std::in_place_index<1>, DescribeStep{Title{"t"}, "o", "p", {}})},
      {"command%5BLocation%5D%5Blanguage_code%5D=en&command%5BLocation%5D%5Bcoordinates%5D%5Blatitude%5D=48.5"
       "&command[Location][coordinates][longitude]=-2e0",
       UpdateCommand(std::in_place_index<2>, LocationCommand{{48.5, -2}, "en"})},
      // Extra members of a one-of level are ignored: the name that sorts first wins.
      {"command[Location][language_code]=en&command[Location][coordinates][latitude]=1"
       "&command[Location][coordinates][longitude]=2&command[Hobby][HobbyId]=h",
       UpdateCommand(std::in_place_index<0>, HobbyId{"h"})},
  };
  for (const auto& c : cases) EXPECT_EQ(command(c.body), c.expected) << c.body;
}

TEST(ArgumentDecoding, FloatsInEveryAcceptedSpelling) {
  struct Case {
    std::string text;
    double value;
  };
  // A literal plus has to be sent as %2B, since a bare one would decode to a space and be refused.
  // Overflow is no error: 1e400 becomes infinity.
  const Case cases[] = {{"1e3", 1000}, {"-2.5", -2.5}, {"%2B1", 1}, {".5", 0.5}, {"1.", 1}, {"1E-2", 0.01},
                        {"inf", INFINITY}, {"-Infinity", -INFINITY}, {"1e400", INFINITY}};
  for (const auto& c : cases) {
    auto args = decode_args<ReverseGeoArgs>("lang=en&lng=0&lat=" + c.text);
    ASSERT_TRUE(args) << c.text << ": " << args.error();
    EXPECT_EQ(args->lat, c.value) << c.text;
  }
  // NaN is unequal to itself, so it cannot be a row of the table above and needs isnan.
  auto nan = decode_args<ReverseGeoArgs>("lang=en&lng=0&lat=NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->lat));
}

TEST(BracketForm, KeysCarryAtMostFiveSegmentsAfterTheirRoot) {
  // After the root, five bracket segments open levels, and what is left stays together as one
  // name, so a[1]...[7] ends in the key "[6][7]". This bounds the depth of the tree. The repeated
  // b[c] becomes an Invalid entry while parsing still succeeds and its neighbours survive. A key
  // without "=", such as d, holds an empty string.
  auto root = parse_bracket_form("a[1][2][3][4][5][6][7]=x&b[c]=y&b[c]=z&d&e=%5B");
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(level_debug(*root),
            "Nested({\"a\": OrderedSeq({1: OrderedSeq({2: OrderedSeq({3: OrderedSeq({4: OrderedSeq({5: "
            "Nested({\"[6][7]\": Flat(\"x\")})})})})})}), \"b\": Nested({\"c\": Invalid(\"Multiple values for one key: "
            "\\\"c\\\"\")}), \"d\": Flat(\"\"), \"e\": Flat(\"[\")})");
  // A lower-case escape is a bracket character of the name, not a bracket.
  auto lower = parse_bracket_form("a%5bb%5d=1");
  ASSERT_TRUE(lower);
  EXPECT_EQ(level_debug(*lower), "Nested({\"a[b]\": Flat(\"1\")})");
}

TEST(JsonAnswers, CompactMembersInOrderWithShortestFloats) {
  // Runs one write on a fresh writer and returns its text. A fault is not reported by the writing
  // call but by finish, and it is put in angle brackets so that it cannot pass for JSON.
  auto json = [](auto&& write) {
    JsonWriter out;
    write(out);
    auto text = std::move(out).finish();
    return text ? *text : "<" + text.error() + ">";
  };
  struct FloatCase {
    double value;
    std::string text;
  };
  // The rows sit on both sides of the switch to exponents: 1e15 is written out and 1e16 is not,
  // 0.00001 is written out and 1e-6 is not. Whole numbers keep ".0" and negative zero keeps its
  // sign. JSON has no NaN or infinity, so those become null.
  const FloatCase floats[] = {{12.5, "12.5"},   {3.0, "3.0"},        {1e-7, "1e-7"},
                              {1e16, "1e16"},   {1e15, "1000000000000000.0"},
                              {0.0001, "0.0001"}, {0.00001, "0.00001"}, {1e-6, "1e-6"},
                              {-0.0, "-0.0"},   {0.0, "0.0"},        {123.456, "123.456"},
                              {1.5e300, "1.5e300"}, {NAN, "null"},   {-INFINITY, "null"}};
  for (const auto& c : floats) EXPECT_EQ(json([&](JsonWriter& o) { o.number(c.value); }), c.text) << c.text;

  EXPECT_EQ(json([](JsonWriter& o) { o.string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f é"); }),
            "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é\"");
  EXPECT_EQ(json([](JsonWriter& o) { o.string("\xff"); }), "<string is not valid UTF-8>");

  EXPECT_EQ(json([](JsonWriter& o) { write_json(o, ResolvedLocation{{NAN, 16.37}, "Wien, Österreich"}); }),
            "{\"point\":{\"lat\":null,\"lng\":16.37},\"address\":\"Wien, Österreich\"}");
  const auto upper = "0B7E2A4C-35D4-4F8E-9A51-2C6F1D0E9B3A";
  EXPECT_EQ(json([&](JsonWriter& o) { write_json(o, std::vector{RootListingSummary{uuid(upper), "t"}}); }),
            "[{\"id\":\"" + kUuid + "\",\"title\":\"t\"}]");
  EXPECT_EQ(json([](JsonWriter& o) { write_json(o, std::vector<Hobby>{}); }), "[]");
  EXPECT_EQ(json([](JsonWriter& o) { write_json(o, std::vector{Hobby{"h1", "Chess"}, Hobby{"h2", "Go"}}); }),
            "[{\"id\":\"h1\",\"name\":\"Chess\"},{\"id\":\"h2\",\"name\":\"Go\"}]");
  EXPECT_EQ(json([](JsonWriter& o) { write_json(o, std::vector{PostTypeSummary{"offer", "Offer"}}); }),
            "[{\"code\":\"offer\",\"name\":\"Offer\"}]");
  EXPECT_EQ(json([](JsonWriter& o) { write_json(o, std::optional<std::string>{}); }), "null");

  // Unanswered steps stay in the object as null instead of being left out, so a reader finds the
  // same three members in every session.
  EXPECT_EQ(json([](JsonWriter& o) { write_json(o, StepSession{HobbyId{"h"}, std::nullopt, std::nullopt}); }),
            "{\"hobby\":{\"HobbyId\":\"h\"},\"describe\":null,\"location\":null}");
  const StepSession full{
      OwnHobby{"Chess", "en"},
      DescribeStep{RootListingSummary{uuid(kUuid), "first"}, "o", "p", {NewTag{"a"}, UserHobbyTagSummary{uuid(kUuid), "b"}}},
      LocationStep{{48.2, 2}, "AT", std::nullopt, "Wien"}};
  // Each one-of value is an object with a single member named after its variant. A new tag holds a
  // bare string there, while an existing one holds an object with id and name. The longitude given
  // as 2 is written as 2.0.
  EXPECT_EQ(json([&](JsonWriter& o) { write_json(o, full); }),
            "{\"hobby\":{\"OwnHobby\":{\"hobby\":\"Chess\",\"language_code\":\"en\"}},\"describe\":{\"title_or_parent\":"
            "{\"ParentPost\":{\"id\":\"" + kUuid + "\",\"title\":\"first\"}},\"offer\":\"o\",\"post_type_code\":\"p\","
            "\"tags\":[{\"New\":\"a\"},{\"Existing\":{\"id\":\"" + kUuid + "\",\"name\":\"b\"}}]},\"location\":{"
            "\"coordinates\":{\"latitude\":48.2,\"longitude\":2.0},\"country_code\":\"AT\",\"region\":null,\"city\":\"Wien\"}}");
}

// Hobby and Describe wrap a named record, so names repeat as in "Describe(Describe {", whereas
// Location carries its fields directly. Quotes and line breaks inside strings are escaped, which
// keeps a command on one log line. Ids are printed without quotes.
TEST(DebugText, CommandsAndFloatsAsLogLinesShowThem) {
  EXPECT_EQ(debug_text(UpdateCommand(std::in_place_index<2>, LocationCommand{{48.2, 16.37}, "en"})),
            "Location { coordinates: Coordinates { latitude: Latitude(48.2), longitude: Longitude(16.37) }, "
            "language_code: \"en\" }");
  EXPECT_EQ(debug_text(UpdateCommand(std::in_place_index<1>,
                                     DescribeStep{Title{"t\"1"}, "line\nbreak", "p",
                                                  {NewTag{"a"}, UserHobbyTagSummary{uuid(kUuid), "b"}}})),
            "Describe(Describe { title_or_parent: Title(\"t\\\"1\"), offer: \"line\\nbreak\", post_type_code: \"p\", "
            "tags: [New(\"a\"), Existing(UserHobbyTagSummary { id: " + kUuid + ", name: \"b\" })] })");
  EXPECT_EQ(debug_text(UpdateCommand(std::in_place_index<1>, DescribeStep{RootListingSummary{uuid(kUuid), "x"}, "", "", {}})),
            "Describe(Describe { title_or_parent: ParentPost(RootListingSummary { id: " + kUuid +
                ", title: \"x\" }), offer: \"\", post_type_code: \"\", tags: [] })");
  EXPECT_EQ(debug_text(UpdateCommand(std::in_place_index<0>, HobbyId{"h"})), "Hobby(HobbyId(HobbyId(\"h\")))");
  EXPECT_EQ(debug_text(UpdateCommand(std::in_place_index<0>, OwnHobby{"Go", "en"})),
            "Hobby(OwnHobby(OwnHobby { hobby: \"Go\", language_code: \"en\" }))");

  struct FloatCase {
    double value;
    std::string debug, plain;
  };
  // Debug style turns to exponents sooner than the JSON writer: 1e-5 stays 1e-5 here but is
  // 0.00001 in JSON. The plain form spells out even 1.5e-7 as 0.00000015 and drops the ".0" of
  // whole numbers.
  const FloatCase floats[] = {{48.5, "48.5", "48.5"},       {2, "2.0", "2"},        {0, "0.0", "0"},
                              {1e-5, "1e-5", "0.00001"},    {0.0001, "0.0001", "0.0001"},
                              {1e16, "1e16", "10000000000000000"}, {1.5e-7, "1.5e-7", "0.00000015"},
                              {-16.37, "-16.37", "-16.37"}};
  for (const auto& c : floats) {
    EXPECT_EQ(json_reader::float_text(c.value, json_reader::FloatStyle::Debug), c.debug);
    EXPECT_EQ(text::plain_decimal(c.value), c.plain);
  }
}

}  // namespace
}  // namespace zv::server_functions
