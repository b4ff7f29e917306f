/*
 * Checks that a session survives the trip to JSON and back, and where the reader is lenient or
 * strict. Most cases parse literal text and pass the result to step_session_from_json. The writer
 * is checked against literal JSON, and its output is then read again and compared through the
 * defaulted operator==, so a member lost on either side fails the test. The refusal cases expect
 * an empty result instead of an exception.
 */
#include "src/repositories/step_session.hpp"

#include <gtest/gtest.h>

namespace {

using zv::StepSession;
using nlohmann::json;

// Dereferences the parse result unchecked, so only well-formed UUID literals may be passed.
zv::db::Uuid uuid(std::string_view text) { return *zv::db::Uuid::parse(text); }

// Fills both optional steps and takes the structured alternatives: an own hobby, a parent post and
// one tag of each kind. The quotes and the line break make the text form need escapes.
StepSession full_session() {
  zv::DescribeStep describe{zv::RootListingSummary{uuid("8f14e45f-ceea-467f-a0e6-2b3c4d5e6f70"), "First \"post\""},
                            "Offer text\nwith lines",
                            "lesson",
                            {zv::UserHobbyTagSummary{uuid("1b4e28ba-2fa1-11d2-883f-0016d3cca427"), "chess"},
                             zv::NewTag{"new tag"}}};
  // The longitude has 17 significant digits, so a writer that rounds to fewer would break the
  // exact comparison after the round trip. One optional is set and the other empty, which covers
  // both forms.
  zv::LocationStep location{{52.520008, 13.404954000000001}, "DE", "Berlin", std::nullopt};
  return StepSession{zv::OwnHobby{"Go", "en"}, describe, location};
}

TEST(StepSession, WritesEveryKeyAndReadsBackEqual) {
  const auto session = full_session();
  auto doc = zv::step_session_to_json(session);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["hobby"], json::parse(R"({"OwnHobby":{"hobby":"Go","language_code":"en"}})"));
  EXPECT_EQ((*doc)["describe"]["title_or_parent"]["ParentPost"]["id"], "8f14e45f-ceea-467f-a0e6-2b3c4d5e6f70");
  EXPECT_EQ((*doc)["describe"]["tags"][1], json::parse(R"({"New":"new tag"})"));
  EXPECT_TRUE((*doc)["location"]["city"].is_null());
  // Through text, as the table stores it.
  auto back = zv::step_session_from_json(json::parse(doc->dump()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, session);
}

// The whole document is compared, so leaving out the two null keys would fail just as a wrong
// value would.
TEST(StepSession, PlaceholderWritesNullsAndEmptyHobbyId) {
  auto doc = zv::step_session_to_json(StepSession::placeholder());
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, json::parse(R"({"hobby":{"HobbyId":""},"describe":null,"location":null})"));
  auto back = zv::step_session_from_json(*doc);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<zv::HobbyId>(back->hobby).value, "");
}

// A missing "describe" or "location" reads the same as null, a missing "tags" gives an empty list,
// and unknown keys pass at the top level and inside "describe".
TEST(StepSession, LenientWhereTheFormAllows) {
  const auto describe = R"({"title_or_parent":{"Title":"T"},"offer":"o","post_type_code":"p","extra":1})";
  struct Case {
    std::string doc;
    bool has_describe;
  };
  for (const Case& c : {
           Case{R"({"hobby":{"HobbyId":"abc"}})", false},
           Case{R"({"hobby":{"HobbyId":"abc"},"describe":null,"location":null,"unknown":[1]})", false},
           Case{R"({"hobby":{"HobbyId":"abc"},"describe":)" + std::string(describe) + "}", true},
       }) {
    auto s = zv::step_session_from_json(json::parse(c.doc));
    ASSERT_TRUE(s) << c.doc << ": " << s.error();
    EXPECT_EQ(s->describe.has_value(), c.has_describe) << c.doc;
    if (s->describe) EXPECT_TRUE(s->describe->tags.empty());
  }
  // 52 is an integer in JSON, yet it must be accepted for a coordinate and read as 52.0. The
  // absent region must come back as nullopt, not as an empty text.
  auto loc = zv::step_session_from_json(json::parse(
      R"({"hobby":{"HobbyId":""},"location":{"coordinates":{"latitude":52,"longitude":-3.5},"country_code":"GB"}})"));
  ASSERT_TRUE(loc) << loc.error();
  EXPECT_EQ(loc->location->coordinates.latitude, 52.0);
  EXPECT_EQ(loc->location->region, std::nullopt);
  // UUID text with upper-case hex digits is accepted as an id.
  auto upper = zv::step_session_from_json(json::parse(
      R"({"hobby":{"HobbyId":""},"describe":{"title_or_parent":{"ParentPost":{"id":"8F14E45F-CEEA-467F-A0E6-2B3C4D5E6F70","title":"t"}},"offer":"o","post_type_code":"p"}})"));
  ASSERT_TRUE(upper) << upper.error();
}

// Each document has one reason to be refused, so a failure points to one rule. Null is refused for
// "tags" although leaving the key out is allowed, and an optional text such as "city" must still
// be a string when it is present.
TEST(StepSession, UnreadableDocuments) {
  const std::string ok_describe = R"("title_or_parent":{"Title":"T"},"offer":"o","post_type_code":"p")";
  for (const std::string doc : {
           std::string(R"({})"),
           std::string(R"({"hobby":"HobbyId"})"),
           std::string(R"({"hobby":{"HobbyId":"a","OwnHobby":{"hobby":"x","language_code":"en"}}})"),
           std::string(R"({"hobby":{"Other":"a"}})"),
           std::string(R"({"hobby":{"HobbyId":5}})"),
           std::string(R"({"hobby":{"OwnHobby":{"hobby":"x"}}})"),
           R"({"hobby":{"HobbyId":""},"describe":{)" + ok_describe + R"(,"tags":null}})",
           R"({"hobby":{"HobbyId":""},"describe":{)" + ok_describe + R"(,"tags":[{"Existing":{"id":"nope","name":"n"}}]}})",
           std::string(R"({"hobby":{"HobbyId":""},"describe":{"offer":"o","post_type_code":"p"}})"),
           std::string(R"({"hobby":{"HobbyId":""},"location":{"coordinates":{"latitude":"1","longitude":2},"country_code":"x"}})"),
           std::string(R"({"hobby":{"HobbyId":""},"location":{"coordinates":{"latitude":1,"longitude":2},"country_code":"x","city":3}})"),
           std::string(R"([])"),
       }) {
    // The texts themselves are valid JSON, so json::parse does not throw and the refusal comes
    // from the session reader.
    auto s = zv::step_session_from_json(json::parse(doc));
    EXPECT_FALSE(s) << doc;
  }
  EXPECT_EQ(zv::step_session_from_json(json::parse("{}")).error(), "missing field `hobby`");
}

// Both cases start from the full session that the first test writes successfully, so the one
// changed field is what causes the failure. The bytes FF and FE cannot occur in UTF-8.
TEST(StepSession, ValuesWithoutAJsonFormAreNotWritten) {
  auto nan = full_session();
  nan.location->coordinates.latitude = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(zv::step_session_to_json(nan));
  auto bad_text = full_session();
  bad_text.describe->offer = "\xff\xfe";
  EXPECT_FALSE(zv::step_session_to_json(bad_text));
}

}  // namespace
