#pragma once
// The server functions' argument and result records, with their three written forms: the
// bracket-key URL-encoded form the arguments arrive in, the JSON of the answers and the debug
// text of log lines. The wizard's records are the session store's own (step_session.hpp).

#include "lib/http/kept_body.hpp"
#include "src/repositories/step_session.hpp"
#include "src/server_functions/bracket_form.hpp"
#include "src/server_functions/json_writer.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zv::server_functions {

struct Hobby {
  std::string id;
  std::string name;
  bool operator==(const Hobby&) const = default;
};

// What the hobby search answers: the hobbies with their JSON text, written once when the answer
// is made, so that an answer kept for later searches is sent as it is. Copies share both.
class HobbyMatches {
 public:
  // No hobbies: one answer the whole process shares.
  HobbyMatches();
  explicit HobbyMatches(std::vector<Hobby> hobbies);

  const std::vector<Hobby>& hobbies() const { return answer_->hobbies; }
  // The JSON array as it is sent (its compressed forms made on first use and kept with it), or
  // why it could not be written (a name that is not UTF-8).
  const std::expected<http::KeptBodyPtr, std::string>& json() const { return answer_->json; }

  bool operator==(const HobbyMatches& other) const { return hobbies() == other.hobbies(); }

 private:
  struct Answer {
    std::vector<Hobby> hobbies;
    std::expected<http::KeptBodyPtr, std::string> json;
  };
  std::shared_ptr<const Answer> answer_;
};

struct GeoPoint {
  double lat = 0;
  double lng = 0;
  bool operator==(const GeoPoint&) const = default;
};

struct ResolvedLocation {
  GeoPoint point;
  std::string address;
  bool operator==(const ResolvedLocation&) const = default;
};

struct PostTypeSummary {
  std::string code;
  std::string name;
  bool operator==(const PostTypeSummary&) const = default;
};

// The location answer of the wizard as `accept` receives it (the country comes later, from
// the geocoder).
struct LocationCommand {
  Coordinates coordinates;
  std::string language_code;
  bool operator==(const LocationCommand&) const = default;
};

// One wizard step's answer: the variants Hobby, Describe and Location, in this order.
using UpdateCommand = std::variant<HobbyChoice, DescribeStep, LocationCommand>;

// A session that went out, as published: {"Published": StepSession}.
struct PublishedSession {
  StepSession session;
  bool operator==(const PublishedSession&) const = default;
};
// What get_add_offer_session finds under an id: the session being filled in, or the published one.
using WizardSession = std::variant<StepSession, PublishedSession>;

// A submit's answer: the session as published, whether this call published it, and whether
// this call's picture went out with it (never when an earlier call published the post).
struct SubmitOutcome {
  StepSession session;
  bool now = false;
  bool image = false;
  bool operator==(const SubmitOutcome&) const = default;
};

// The `session_id` a page sends for the first answer of a post it starts: a new session, not
// whatever the cookie holds (another tab's post).
inline constexpr std::string_view kNewSessionId = "new";

// Argument records, one per function (field order as declared).
struct NoArgs {};
// The id the page was built under, asked about when its cookie may be gone; empty: the cookie's.
struct GetAddOfferSessionArgs {
  std::string session_id;
};
struct GetHobbyArgs {
  std::string lang;
  std::string id;
};
struct SearchArgs {  // search_hobbies, search_geo
  std::string lang;
  std::string query;
};
struct ReverseGeoArgs {
  std::string lang;
  double lat = 0;
  double lng = 0;
};
// `session_id`: the id the page's answers belong to (or kNewSessionId); empty: the cookie's.
struct AcceptArgs {
  UpdateCommand command;
  std::string session_id;
};
// submit_without_image; the multipart submit carries the same as a part before the picture.
struct SubmitArgs {
  std::string session_id;
};
struct SearchParentListingsArgs {
  std::string title_fragment;
};
// `session_id`: the post whose hobby the tags are for; empty: the cookie's.
struct SearchUserHobbyTagsArgs {
  std::string name_fragment;
  std::string language_code;
  std::string session_id;
};
struct PostTypesArgs {
  std::string language_code;
};

// Decoding a body: the reader's failure or the first field that does not decode, with the
// messages the callers see.
template <typename Args>
std::expected<Args, std::string> decode_args(std::string_view body);

// The JSON of each answer.
void write_json(JsonWriter& out, const Hobby& value);
void write_json(JsonWriter& out, const ResolvedLocation& value);
void write_json(JsonWriter& out, const RootListingSummary& value);
void write_json(JsonWriter& out, const UserHobbyTagSummary& value);
void write_json(JsonWriter& out, const PostTypeSummary& value);
void write_json(JsonWriter& out, const StepSession& value);
void write_json(JsonWriter& out, const PublishedSession& value);
void write_json(JsonWriter& out, const WizardSession& value);
void write_json(JsonWriter& out, const SubmitOutcome& value);
void write_json(JsonWriter& out, const std::string& value);
inline void write_json(JsonWriter& out, std::monostate) { out.null(); }
template <typename T>
void write_json(JsonWriter& out, const std::optional<T>& value) {
  if (value)
    write_json(out, *value);
  else
    out.null();
}
template <typename T>
void write_json(JsonWriter& out, const std::vector<T>& values) {
  out.begin_array();
  for (const auto& v : values) write_json(out, v);
  out.end_array();
}

// Location { coordinates: Coordinates { latitude: Latitude(48.2), ... }, language_code: "en" }.
std::string debug_text(const UpdateCommand& command);

}  // namespace zv::server_functions
