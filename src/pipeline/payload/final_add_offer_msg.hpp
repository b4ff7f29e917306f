#pragma once
// The job payload: one finished post as the jobs row, the flow context and the rejection rows
// hold it. One writer (keys in byte order, every optional written, null when empty, UUIDs in
// lower-case hyphenated form) and one strict reader serve every place.

#include "lib/json_reader/json_reader.hpp"
#include "src/db/types.hpp"
#include "src/repositories/step_session.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zv::pipeline {

// A continued series post names its parent listing by id only.
struct ParentListingId {
  db::Uuid id;
  bool operator==(const ParentListingId&) const = default;
};
using TitleOrParentMsg = std::variant<Title, ParentListingId>;  // "Title", "ParentListingId"

// A stored tag travels by id only; a new one by its name.
struct ExistingTagId {
  db::Uuid id;
  bool operator==(const ExistingTagId&) const = default;
};
using TagMsg = std::variant<NewTag, ExistingTagId>;  // "New", "Existing"

using Step1DataMsg = HobbyChoice;  // "HobbyId", "OwnHobby"

struct Step2DataMsg {
  TitleOrParentMsg title_or_parent;
  std::string offer;
  std::string post_type_code;
  std::vector<TagMsg> tags;
  bool operator==(const Step2DataMsg&) const = default;
};

using CoordinatesMsg = Coordinates;
using Step3DataMsg = LocationStep;  // coordinates, country_code, region, city

struct StepSessionMsg {
  Step1DataMsg step1_data;
  Step2DataMsg step2_data;
  Step3DataMsg step3_data;
  bool operator==(const StepSessionMsg&) const = default;
};

struct FinalAddOfferMsg {
  std::string job_id;  // the wizard session's id text, carried as it is
  std::optional<std::string> image_file_name;
  std::optional<std::string> image_content_type;
  StepSessionMsg step_session;
  db::Uuid user_id;
  bool operator==(const FinalAddOfferMsg&) const = default;
};

// The document; a coordinate that is not finite is written as null.
nlohmann::json final_add_offer_msg_to_value(const FinalAddOfferMsg& message);

// Strict reading of the document's text: a member named twice, a missing required member, a
// wrong JSON type, a choice that is not one known variant in an object of one member, or a UUID
// member that is not a UUID fails with the reader's text. Unknown members are skipped.
json_reader::Result<FinalAddOfferMsg> read_final_add_offer_msg(std::string_view text);
// The same from a value already parsed (the column or the flow-context value).
json_reader::Result<FinalAddOfferMsg> deserialize_final_add_offer_msg(const nlohmann::json& value);

}  // namespace zv::pipeline
