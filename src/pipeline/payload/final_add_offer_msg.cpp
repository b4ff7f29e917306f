/*
 * Writes the job payload as JSON and reads it back. Reading has two stages: the JSON reader fills
 * FinalText, where ids are still plain text, and from_text_form then moves the fields over and
 * parses the UUIDs. The json_record and json_enum functions tell the reader which member or
 * variant name fills which field, and both read functions share them. The writer does not use
 * these tables, so a renamed or added member must be changed in both places.
 */
#include "src/pipeline/payload/final_add_offer_msg.hpp"

#include "src/repositories/tagged_json.hpp"

#include <fmt/format.h>

namespace zv::pipeline {

namespace jr = zv::json_reader;
using nlohmann::json;

namespace {

using tagged_json::optional_text;
using tagged_json::Overloaded;
using tagged_json::variant_object;

// The document as read, before its UUID members are checked: the reader's records hold the
// texts, and the conversion below turns them into ids in document order.
struct ParentText {
  std::string id;
};
struct ExistingText {
  std::string id;
};
using TitleOrParentText = std::variant<Title, ParentText>;
using TagText = std::variant<NewTag, ExistingText>;

// Mirrors Step2DataMsg, with text in place of the parent and tag ids. A field added there needs a
// place here, in the table below and in from_text_form.
struct Step2Text {
  TitleOrParentText title_or_parent;
  std::string offer;
  std::string post_type_code;
  std::vector<TagText> tags;
};

// Steps 1 and 3 hold no db::Uuid, so they are read straight into their final types.
struct StepSessionText {
  HobbyChoice step1_data;
  Step2Text step2_data;
  LocationStep step3_data;
};

struct FinalText {
  std::string job_id;
  std::optional<std::string> image_file_name;
  std::optional<std::string> image_content_type;
  StepSessionText step_session;
  std::string user_id;
};

// The record is named after the message type, not after this intermediate struct.
constexpr auto json_record(jr::Of<Step2Text>) {
  return jr::record("Step2DataMsg", jr::field("title_or_parent", &Step2Text::title_or_parent),
                    jr::field("offer", &Step2Text::offer), jr::field("post_type_code", &Step2Text::post_type_code),
                    jr::field("tags", &Step2Text::tags));
}
constexpr auto json_record(jr::Of<StepSessionText>) {
  return jr::record("StepSessionMsg", jr::field("step1_data", &StepSessionText::step1_data),
                    jr::field("step2_data", &StepSessionText::step2_data),
                    jr::field("step3_data", &StepSessionText::step3_data));
}
constexpr auto json_record(jr::Of<FinalText>) {
  return jr::record("FinalAddOfferMsg", jr::field("job_id", &FinalText::job_id),
                    jr::field("image_file_name", &FinalText::image_file_name),
                    jr::field("image_content_type", &FinalText::image_content_type),
                    jr::field("step_session", &FinalText::step_session), jr::field("user_id", &FinalText::user_id));
}

// The text is quoted and escaped as a JSON string for the error: user-42 gives: invalid value:
// string "user-42", expected UUID.
std::expected<db::Uuid, jr::Error> uuid_member(const std::string& text) {
  auto id = db::Uuid::parse(text);
  if (!id) {
    return std::unexpected(jr::Error(jr::Error::Category::Data,
                                     fmt::format("invalid value: string {}, expected UUID", json(text).dump()), 0, 0));
  }
  return *id;
}

// The first id that does not parse ends the conversion, in the order parent, tags, user_id: with a
// bad tag and a bad user_id, the tag is reported. Since this runs after the whole document was
// read, a missing field or a wrong type anywhere is reported before a bad UUID. The input is moved
// from and must not be used afterwards.
jr::Result<FinalAddOfferMsg> from_text_form(FinalText&& in) {
  FinalAddOfferMsg out;
  out.job_id = std::move(in.job_id);
  out.image_file_name = std::move(in.image_file_name);
  out.image_content_type = std::move(in.image_content_type);
  out.step_session.step1_data = std::move(in.step_session.step1_data);
  auto& step2 = in.step_session.step2_data;
  if (auto* title = std::get_if<Title>(&step2.title_or_parent)) {
    out.step_session.step2_data.title_or_parent = std::move(*title);
  } else {
    // The variant has two alternatives, so whatever is not a Title is a ParentText and std::get
    // cannot meet a wrong type.
    auto id = uuid_member(std::get<ParentText>(step2.title_or_parent).id);
    if (!id) return std::unexpected(std::move(id.error()));
    out.step_session.step2_data.title_or_parent = ParentListingId{*id};
  }
  out.step_session.step2_data.offer = std::move(step2.offer);
  out.step_session.step2_data.post_type_code = std::move(step2.post_type_code);
  // Tags are appended one by one, so their order and any duplicates survive.
  for (auto& tag : step2.tags) {
    if (auto* fresh = std::get_if<NewTag>(&tag)) {
      out.step_session.step2_data.tags.emplace_back(std::move(*fresh));
      continue;
    }
    auto id = uuid_member(std::get<ExistingText>(tag).id);
    if (!id) return std::unexpected(std::move(id.error()));
    out.step_session.step2_data.tags.emplace_back(ExistingTagId{*id});
  }
  out.step_session.step3_data = std::move(in.step_session.step3_data);
  auto user = uuid_member(in.user_id);
  if (!user) return std::unexpected(std::move(user.error()));
  out.user_id = *user;
  return out;
}

}  // namespace

}  // namespace zv::pipeline

// The reader's hooks for the wizard types the payload shares with the session: ADL finds them in
// the namespace of those types, and they stay local to this file.

namespace zv {

namespace jr = zv::json_reader;

// The return type is deduced, so this definition has to come before the read functions at the end
// that make use of it. The same holds for the other hooks here.
static constexpr auto json_record(jr::Of<OwnHobby>) {
  return jr::record("OwnHobby", jr::field("hobby", &OwnHobby::hobby),
                    jr::field("language_code", &OwnHobby::language_code));
}
// The text of a HobbyId is taken as it is, with no UUID check: "  not a uuid " reads unchanged.
static constexpr auto json_enum(jr::Of<HobbyChoice>) {
  return jr::enumeration("Step1DataMsg",
                         jr::newtype<std::string>("HobbyId", [](std::string id) { return HobbyChoice{HobbyId{std::move(id)}}; }),
                         jr::newtype<OwnHobby>("OwnHobby", [](OwnHobby own) { return HobbyChoice{std::move(own)}; }));
}
static constexpr auto json_record(jr::Of<Coordinates>) {
  return jr::record("CoordinatesMsg", jr::field("latitude", &Coordinates::latitude),
                    jr::field("longitude", &Coordinates::longitude));
}
static constexpr auto json_record(jr::Of<LocationStep>) {
  return jr::record("Step3DataMsg", jr::field("coordinates", &LocationStep::coordinates),
                    jr::field("country_code", &LocationStep::country_code), jr::field("region", &LocationStep::region),
                    jr::field("city", &LocationStep::city));
}
// std::variant lives in std; lookup reaches this hook through the variant's template arguments.
// Both choices carry a plain string, so the key alone decides, and V is named in each lambda to
// give both the same return type.
static constexpr auto json_enum(jr::Of<std::variant<Title, pipeline::ParentText>>) {
  using V = std::variant<Title, pipeline::ParentText>;
  return jr::enumeration(
      "TitleOrParentMsg", jr::newtype<std::string>("Title", [](std::string t) { return V{Title{std::move(t)}}; }),
      jr::newtype<std::string>("ParentListingId", [](std::string id) { return V{pipeline::ParentText{std::move(id)}}; }));
}
// An existing tag's id stays text here too, and is parsed later by from_text_form.
static constexpr auto json_enum(jr::Of<std::variant<NewTag, pipeline::ExistingText>>) {
  using V = std::variant<NewTag, pipeline::ExistingText>;
  return jr::enumeration(
      "TagMsg", jr::newtype<std::string>("New", [](std::string name) { return V{NewTag{std::move(name)}}; }),
      jr::newtype<std::string>("Existing", [](std::string id) { return V{pipeline::ExistingText{std::move(id)}}; }));
}

}  // namespace zv

namespace zv::pipeline {

// Builds the nested choices first, then moves them into one literal. The order of members in that
// literal has no effect on the text, because the object sorts its keys.
json final_add_offer_msg_to_value(const FinalAddOfferMsg& message) {
  const auto& session = message.step_session;
  // The visitor names each alternative, so adding one to the variant stops this from compiling
  // until it is handled.
  json step1 = std::visit(Overloaded{
                              [](const HobbyId& id) { return variant_object("HobbyId", id.value); },
                              [](const OwnHobby& own) {
                                // nlohmann turns a braced list into an object when each element is
                                // a pair that starts with a string.
                                return variant_object("OwnHobby",
                                                      json{{"hobby", own.hobby}, {"language_code", own.language_code}});
                              },
                          },
                          session.step1_data);
  json title_or_parent =
      std::visit(Overloaded{
                     [](const Title& title) { return variant_object("Title", title.value); },
                     [](const ParentListingId& parent) { return variant_object("ParentListingId", parent.id.to_string()); },
                 },
                 session.step2_data.title_or_parent);
  // Must start as an explicit array: a default json is null, and a post without tags would then be
  // written as null, while the reader demands a sequence.
  json tags = json::array();
  for (const auto& tag : session.step2_data.tags) {
    tags.push_back(std::visit(Overloaded{
                                  [](const NewTag& fresh) { return variant_object("New", fresh.name); },
                                  [](const ExistingTagId& existing) {
                                    return variant_object("Existing", existing.id.to_string());
                                  },
                              },
                              tag));
  }
  // These are doubles and may be NaN or infinite. The null that comes out as text is then refused
  // on reading, because both coordinates are required numbers.
  const auto& location = session.step3_data;
  // nlohmann's objects are maps ordered by key bytes, and it writes a non-finite number as null.
  return json{
      {"job_id", message.job_id},
      {"image_file_name", optional_text(message.image_file_name)},
      {"image_content_type", optional_text(message.image_content_type)},
      {"user_id", message.user_id.to_string()},
      {"step_session",
       {{"step1_data", std::move(step1)},
        {"step2_data",
         {{"title_or_parent", std::move(title_or_parent)},
          {"offer", session.step2_data.offer},
          {"post_type_code", session.step2_data.post_type_code},
          {"tags", std::move(tags)}}},
        {"step3_data",
         {{"coordinates", {{"latitude", location.coordinates.latitude}, {"longitude", location.coordinates.longitude}}},
          {"country_code", location.country_code},
          {"region", optional_text(location.region)},
          {"city", optional_text(location.city)}}}}},
  };
}

// Syntax and shape errors come from the reader, bad UUIDs from the conversion; the caller gets
// both as the same error type.
jr::Result<FinalAddOfferMsg> read_final_add_offer_msg(std::string_view text) {
  auto read = jr::read<FinalText>(text);
  if (!read) return std::unexpected(std::move(read.error()));
  return from_text_form(std::move(*read));
}

// An nlohmann object holds each key once, so a member named twice can be noticed only when reading
// text. Both routes share the second stage and so the same UUID rules.
jr::Result<FinalAddOfferMsg> deserialize_final_add_offer_msg(const nlohmann::json& value) {
  auto read = jr::read_value<FinalText>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  return from_text_form(std::move(*read));
}

}  // namespace zv::pipeline
