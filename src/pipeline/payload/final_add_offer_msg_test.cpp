/*
 * Pins the exact text of the job payload and how strict its reader is. One sample record and its
 * expected text serve as the base: the writer must produce that text, both read functions must
 * turn it back into the record, and a table of small edits to it covers optional members, unknown
 * members, types, choices and UUIDs. Rows that read successfully are also written and read again.
 * A change to the sample therefore means changing its text and the fragments that the table
 * searches for.
 */
#include "src/pipeline/payload/final_add_offer_msg.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace {

using namespace zv;
using namespace zv::pipeline;
using nlohmann::json;

// Dereferenced without a check during static initialisation, so the literals must be valid UUIDs.
// They are lower-case and hyphenated like the writer's output, which lets the same digits appear
// in the expected text.
const db::Uuid kUser = *db::Uuid::parse("6f1c2b3a-4d5e-4f60-8172-93a4b5c6d7e8");
const db::Uuid kParent = *db::Uuid::parse("0b5ad6e2-5f27-4c47-9a4f-0d3c2f8e1a90");
const db::Uuid kTag = *db::Uuid::parse("a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d");

// Chosen to exercise the writer: the choices with structured or UUID content, one tag of each
// kind, an empty region beside a filled city, and an offer with markup, quotes and a line break.
// The quotes and the line break must be escaped, while the angle brackets stay as they are.
FinalAddOfferMsg sample() {
  FinalAddOfferMsg m;
  m.job_id = "3f2c0a6e-4c1b-4b7e-9a51-0d8c1e2f3a4b";
  m.image_file_name = "6f1c2b3a-4d5e-4f60-8172-93a4b5c6d7e8_aZ09xY.webp";
  m.image_content_type = "image/webp";
  m.step_session.step1_data = OwnHobby{"Bouldering", "en"};
  // Filled by position: title or parent, offer, post type code, tags. Reordering the struct's
  // fields would break this line.
  m.step_session.step2_data = {ParentListingId{kParent}, "Weekly <b>meet</b> \"at\" the wall\n", "offer-free",
                               {NewTag{"chalk"}, ExistingTagId{kTag}}};
  // The inner braces are latitude and longitude, followed by country code, region and city.
  m.step_session.step3_data = {{52.52, -13.25}, "DE", std::nullopt, "Berlin"};
  m.user_id = kUser;
  return m;
}

// Keys in byte order at every level, empty optionals as null, UUIDs lower-case and hyphenated.
const std::string kSampleText =
    R"({"image_content_type":"image/webp","image_file_name":"6f1c2b3a-4d5e-4f60-8172-93a4b5c6d7e8_aZ09xY.webp",)"
    R"("job_id":"3f2c0a6e-4c1b-4b7e-9a51-0d8c1e2f3a4b","step_session":{"step1_data":{"OwnHobby":)"
    R"({"hobby":"Bouldering","language_code":"en"}},"step2_data":{"offer":"Weekly <b>meet</b> \"at\" the wall\n",)"
    R"("post_type_code":"offer-free","tags":[{"New":"chalk"},{"Existing":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d"}],)"
    R"("title_or_parent":{"ParentListingId":"0b5ad6e2-5f27-4c47-9a4f-0d3c2f8e1a90"}},"step3_data":{"city":"Berlin",)"
    R"("coordinates":{"latitude":52.52,"longitude":-13.25},"country_code":"DE","region":null}},)"
    R"("user_id":"6f1c2b3a-4d5e-4f60-8172-93a4b5c6d7e8"})";

TEST(FinalAddOfferMsg, WriterTextIsExact) {
  // Comparing the dumped text, not JSON values, is what pins key order and number form: 52.52 must
  // not turn into a longer decimal.
  EXPECT_EQ(final_add_offer_msg_to_value(sample()).dump(), kSampleText);

  // The same record with the other alternatives: empty optionals, a hobby by id, a title and no
  // tags.
  FinalAddOfferMsg plain = sample();
  plain.image_file_name.reset();
  plain.image_content_type.reset();
  plain.step_session.step1_data = HobbyId{"not-a-uuid"};
  plain.step_session.step2_data.title_or_parent = Title{"Hi"};
  plain.step_session.step2_data.tags.clear();
  const auto value = final_add_offer_msg_to_value(plain);
  EXPECT_EQ(value["image_file_name"], nullptr);
  EXPECT_EQ(value["image_content_type"], nullptr);
  EXPECT_EQ(value["step_session"]["step1_data"].dump(), R"({"HobbyId":"not-a-uuid"})");
  EXPECT_EQ(value["step_session"]["step2_data"]["title_or_parent"].dump(), R"({"Title":"Hi"})");
  // An empty list must stay an array, because the reader refuses anything else for tags.
  EXPECT_EQ(value["step_session"]["step2_data"]["tags"].dump(), "[]");
}

TEST(FinalAddOfferMsg, NonFiniteCoordinateIsWrittenAsNullAndDoesNotReadBack) {
  FinalAddOfferMsg m = sample();
  // The JSON value still holds the NaN as a number; null appears only when it is dumped. That is
  // why this test goes through text.
  m.step_session.step3_data.coordinates.latitude = std::numeric_limits<double>::quiet_NaN();
  const auto text = final_add_offer_msg_to_value(m).dump();
  EXPECT_NE(text.find(R"("latitude":null)"), std::string::npos);
  auto read = read_final_add_offer_msg(text);
  ASSERT_FALSE(read);
  // Written output is thus not always readable: a payload with such a coordinate fails when it is
  // read back.
  EXPECT_EQ(read.error().display(), "invalid type: null, expected f64");
}

TEST(FinalAddOfferMsg, ReadsItsOwnTextBackEqual) {
  auto read = read_final_add_offer_msg(kSampleText);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, sample());
  // The same document through the other entry point, already parsed, must give an equal record.
  auto from_value = deserialize_final_add_offer_msg(json::parse(kSampleText));
  ASSERT_TRUE(from_value) << from_value.error().display();
  EXPECT_EQ(*from_value, sample());
  EXPECT_EQ(final_add_offer_msg_to_value(*read).dump(), kSampleText);
}

// Each row edits the sample document's text (first occurrence of `from` becomes `to`) and says
// what the reader makes of it: the error text, or a check of the record read.
struct ReadRow {
  // Used in the failure trace, so that a failing row can be identified.
  std::string name;
  std::string from;
  std::string to;
  std::optional<std::string> error;
  // Must be set when error is empty, because the loop calls it without a test and an empty
  // std::function throws. Rows that expect an error leave it null.
  std::function<void(const FinalAddOfferMsg&)> check = nullptr;
};

std::string edited(const std::string& from, const std::string& to) {
  std::string text = kSampleText;
  const auto at = text.find(from);
  // A row whose fragment is not in the sample would test the unedited text, so that counts as a
  // failure. EXPECT is used because ASSERT cannot return from a function that has a result.
  EXPECT_NE(at, std::string::npos) << from;
  // replace would throw for npos; here the unedited text is returned and the failure already
  // recorded.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(FinalAddOfferMsg, ReaderTable) {
  // These fragments must match the sample byte for byte. This one includes its trailing comma, so
  // that replacing it with nothing leaves valid JSON.
  const std::string image = R"("image_content_type":"image/webp","image_file_name":"6f1c2b3a-4d5e-4f60-8172-93a4b5c6d7e8_aZ09xY.webp",)";
  const std::string tags = R"([{"New":"chalk"},{"Existing":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d"}])";
  const std::string parent = R"({"ParentListingId":"0b5ad6e2-5f27-4c47-9a4f-0d3c2f8e1a90"})";
  const std::string coordinates = R"({"latitude":52.52,"longitude":-13.25})";
  const ReadRow rows[] = {
      // Optionals: null or absent are none.
      {"image members null", image, R"("image_content_type":null,"image_file_name":null,)", std::nullopt,
       [](const FinalAddOfferMsg& m) {
         EXPECT_FALSE(m.image_file_name);
         EXPECT_FALSE(m.image_content_type);
         // A null that was read is written as null again, not left out.
         EXPECT_EQ(final_add_offer_msg_to_value(m)["image_file_name"], nullptr);
       }},
      {"image members absent", image, "", std::nullopt, [](const FinalAddOfferMsg& m) {
         EXPECT_FALSE(m.image_file_name);
         EXPECT_FALSE(m.image_content_type);
       }},
      {"region and city absent", R"("city":"Berlin",)", "", std::nullopt,
       [](const FinalAddOfferMsg& m) { EXPECT_FALSE(m.step_session.step3_data.city); }},

      // Unknown members anywhere are skipped.
      {"extra member at the root", R"("job_id")", R"("zzz":{"any":[1,{"x":null}]},"job_id")", std::nullopt,
       [](const FinalAddOfferMsg& m) { EXPECT_EQ(m, sample()); }},
      {"extra member in a choice's content", R"("hobby":"Bouldering")", R"("extra":true,"hobby":"Bouldering")",
       std::nullopt, [](const FinalAddOfferMsg& m) { EXPECT_EQ(m, sample()); }},
      {"extra member beside coordinates", R"("latitude":52.52)", R"("altitude":3,"latitude":52.52)", std::nullopt,
       [](const FinalAddOfferMsg& m) { EXPECT_EQ(m, sample()); }},

      // Required members and types.
      {"tags empty", tags, "[]", std::nullopt,
       [](const FinalAddOfferMsg& m) { EXPECT_TRUE(m.step_session.step2_data.tags.empty()); }},
      {"tags absent", R"("tags":)" + tags + ",", "", "missing field `tags`"},
      {"tags an object", tags, R"({"New":"chalk"})", "invalid type: map, expected a sequence"},
      {"job_id absent", R"("job_id":"3f2c0a6e-4c1b-4b7e-9a51-0d8c1e2f3a4b",)", "", "missing field `job_id`"},
      {"job_id a number", R"("3f2c0a6e-4c1b-4b7e-9a51-0d8c1e2f3a4b")", "5", "invalid type: integer `5`, expected a string"},
      {"offer null", R"("Weekly <b>meet</b> \"at\" the wall\n")", "null", "invalid type: null, expected a string"},
      {"hobby absent", R"("hobby":"Bouldering",)", "", "missing field `hobby`"},
      {"latitude 50 reads as 50.0", "52.52", "50", std::nullopt,
       [](const FinalAddOfferMsg& m) { EXPECT_EQ(m.step_session.step3_data.coordinates.latitude, 50.0); }},
      {"latitude a string", "52.52", R"("52.52")", "invalid type: string \"52.52\", expected f64"},
      {"coordinates as an array of their values", coordinates, "[1.5,-2]", std::nullopt,
       [](const FinalAddOfferMsg& m) {
         // A record may also be given as an array, its values in declared order: latitude 1.5,
         // then longitude -2. The integer is accepted for a double.
         EXPECT_EQ(m.step_session.step3_data.coordinates, (Coordinates{1.5, -2.0}));
       }},
      {"member named twice", R"("job_id")", R"("job_id":"x","job_id")", "duplicate field `job_id`"},
      {"nested member named twice", R"("country_code":"DE")", R"("country_code":"DE","country_code":"FR")",
       "duplicate field `country_code`"},

      // Choices: one member whose key is a variant name, exactly.
      {"title_or_parent a bare variant name", parent, R"("Title")", "invalid type: unit variant, expected newtype variant"},
      {"title_or_parent with two members", parent, R"({"Title":"Hi","ParentListingId":"0b5ad6e2-5f27-4c47-9a4f-0d3c2f8e1a90"})",
       "expected value"},
      {"title_or_parent empty", parent, "{}", "expected value"},
      {"title_or_parent an array", parent, R"(["Title","Hi"])", "expected value"},
      {"variant name in other letter case", R"({"OwnHobby")", R"({"ownHobby")",
       "unknown variant `ownHobby`, expected `HobbyId` or `OwnHobby`"},
      {"tag of unknown variant", R"({"New":"chalk"})", R"({"Old":"chalk"})", "unknown variant `Old`, expected `New` or `Existing`"},
      {"hobby id that is not a UUID reads unchanged", R"({"OwnHobby":{"hobby":"Bouldering","language_code":"en"}})",
       R"({"HobbyId":"  not a uuid "})", std::nullopt,
       [](const FinalAddOfferMsg& m) { EXPECT_EQ(m.step_session.step1_data, HobbyChoice(HobbyId{"  not a uuid "})); }},
      {"tags keep order and duplicates", tags,
       R"([{"New":"chalk"},{"New":"Chalk"},{"Existing":"A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D"}])", std::nullopt,
       [](const FinalAddOfferMsg& m) {
         // "chalk" and "Chalk" remain two tags, since names are not folded. The id in capitals
         // equals kTag because it is compared as a parsed UUID, not as text.
         const std::vector<TagMsg> want = {NewTag{"chalk"}, NewTag{"Chalk"}, ExistingTagId{kTag}};
         EXPECT_EQ(m.step_session.step2_data.tags, want);
       }},

      // UUID members.
      {"user_id not a UUID", R"("user_id":"6f1c2b3a-4d5e-4f60-8172-93a4b5c6d7e8")", R"("user_id":"user-42")",
       "invalid value: string \"user-42\", expected UUID"},
      {"user_id in braces reads", R"("user_id":"6f1c2b3a-4d5e-4f60-8172-93a4b5c6d7e8")",
       R"("user_id":"{6F1C2B3A-4D5E-4F60-8172-93A4B5C6D7E8}")", std::nullopt,
       [](const FinalAddOfferMsg& m) { EXPECT_EQ(m.user_id, kUser); }},
      {"parent id not a UUID", parent, R"({"ParentListingId":"0b5ad6e2"})", "invalid value: string \"0b5ad6e2\", expected UUID"},
      {"existing tag id not a UUID", R"("a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d")", R"("tag-1")",
       "invalid value: string \"tag-1\", expected UUID"},
      {"user_id a number", R"("user_id":"6f1c2b3a-4d5e-4f60-8172-93a4b5c6d7e8")", R"("user_id":7)",
       "invalid type: integer `7`, expected a string"},
  };
  for (const auto& row : rows) {
    // Adds the row's name to failures reported below, including those raised inside check.
    SCOPED_TRACE(row.name);
    const auto text = edited(row.from, row.to);
    auto read = read_final_add_offer_msg(text);
    if (row.error) {
      // ASSERT leaves the whole test, so the rows after a failing one are not run.
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message(), *row.error);
    } else {
      ASSERT_TRUE(read.has_value()) << read.error().display();
      row.check(*read);
      // Written and read again, the record is the same.
      auto again = read_final_add_offer_msg(final_add_offer_msg_to_value(*read).dump());
      ASSERT_TRUE(again.has_value());
      // Records are compared, not texts, since writing normalises: an id given in braces and
      // capitals comes out plain and in lower case, yet reads as the same id.
      EXPECT_EQ(*again, *read);
    }
  }
}

}  // namespace
