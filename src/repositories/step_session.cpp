/*
 * Converts a step session to its JSON document and back. Writing turns each variant into an object
 * keyed by the variant's name, then tries a text dump so that a bad string fails here. Reading
 * walks down from the root, handing each helper a dotted path, and stops at the first failure,
 * whose text names that path. Field and variant names are spelled out separately on the two sides,
 * so a change to one needs the same change to the other, and stored documents must still read.
 */
#include "src/repositories/step_session.hpp"

#include "src/repositories/json_check.hpp"
#include "src/repositories/tagged_json.hpp"

#include <fmt/format.h>

#include <cmath>

namespace zv {

using nlohmann::json;

namespace {

using tagged_json::optional_text;
using tagged_json::Overloaded;
using tagged_json::variant_object;

// The names Existing and New must match the list in read_tag.
json tag_to_json(const DescribeTag& tag) {
  return std::visit(Overloaded{
                        [](const UserHobbyTagSummary& t) {
                          return variant_object("Existing", json{{"id", t.id.to_string()}, {"name", t.name}});
                        },
                        [](const NewTag& t) { return variant_object("New", t.name); },
                    },
                    tag);
}

json describe_to_json(const DescribeStep& d) {
  // Starts as an explicit array so that a session without tags writes [] rather than null, which
  // read_describe refuses.
  json tags = json::array();
  for (const auto& t : d.tags) tags.push_back(tag_to_json(t));
  json title_or_parent = std::visit(
      Overloaded{
          [](const Title& t) { return variant_object("Title", t.value); },
          [](const RootListingSummary& p) {
            return variant_object("ParentPost", json{{"id", p.id.to_string()}, {"title", p.title}});
          },
      },
      d.title_or_parent);
  // offer and post_type_code are copied because d is const; the two values built here are moved
  // in.
  return json{{"title_or_parent", std::move(title_or_parent)},
              {"offer", d.offer},
              {"post_type_code", d.post_type_code},
              {"tags", std::move(tags)}};
}

// Reading: every failure names the place in the document, the way a JSON reader reports it.
using Read = std::unexpected<std::string>;

// Joins a path and a key: "describe" and "offer" give "describe.offer", while an empty path,
// meaning the root, gives just the key.
std::string at(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

// The views point at string literals, so they can be kept freely.
std::string_view type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::discarded: return "discarded";
    // Covers the signed, unsigned and floating kinds alike, so a message never tells them apart.
    default: return "number";
  }
}

std::string invalid_type(const json& v, std::string_view expected, const std::string& path) {
  return fmt::format("invalid type: {}, expected {} at `{}`", type_name(v), expected, path);
}

// The result points into obj and is valid only as long as obj is. A key holding null counts as
// present, so a required text set to null is reported as a wrong type, not as missing. Callers
// check for an object first; otherwise a non-object would be reported as a missing field.
std::expected<const json*, std::string> object_field(const json& obj, std::string_view key, const std::string& path) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    return Read(path.empty() ? fmt::format("missing field `{}`", key)
                             : fmt::format("missing field `{}` at `{}`", key, path));
  }
  return &*it;
}

std::expected<void, std::string> expect_object(const json& v, const std::string& path, std::string_view what) {
  // The root has an empty path and is shown as "." to keep the message readable.
  if (!v.is_object()) return Read(invalid_type(v, what, path.empty() ? "." : path));
  return {};
}

std::expected<std::string, std::string> read_text(const json& obj, std::string_view key, const std::string& path) {
  auto f = object_field(obj, key, path);
  if (!f) return Read(f.error());
  if (!(*f)->is_string()) return Read(invalid_type(**f, "a string", at(path, key)));
  return (*f)->get<std::string>();
}

// Absent and null read alike.
std::expected<std::optional<std::string>, std::string> read_optional_text(const json& obj, std::string_view key,
                                                                          const std::string& path) {
  // A missing region and a null one both give an empty optional, while an empty string stays a
  // present, empty text.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return Read(invalid_type(*it, "a string", at(path, key)));
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<double, std::string> read_number(const json& obj, std::string_view key, const std::string& path) {
  auto f = object_field(obj, key, path);
  if (!f) return Read(f.error());
  // Integers pass too, since JSON text may write 52.0 as 52; get converts them to double. A number
  // inside quotes is refused.
  if (!(*f)->is_number()) return Read(invalid_type(**f, "f64", at(path, key)));
  return (*f)->get<double>();
}

// Three distinct failures come out of here: a missing field, a value that is not text, and text
// that does not parse as a UUID.
std::expected<db::Uuid, std::string> read_uuid(const json& obj, std::string_view key, const std::string& path) {
  auto text = read_text(obj, key, path);
  if (!text) return Read(text.error());
  auto id = db::Uuid::parse(*text);
  if (!id) return Read(fmt::format("invalid UUID at `{}`: {}", at(path, key), id.error()));
  return *id;
}

// An enum value: an object with exactly one key, one of the variant names.
struct EnumValue {
  std::string name;
  // Points into the document being read, not a copy, so it must not outlive it.
  const json* content;
};
// Picks out the single key and its value. Callers pass the full set of accepted names, so after
// testing for one of two they can take the other for granted.
std::expected<EnumValue, std::string> read_enum(const json& v, const std::string& path,
                                                std::initializer_list<std::string_view> variants) {
  // The object test has to come first, because size() is also 1 for a plain string or number. Both
  // {} and an object with two keys are refused.
  if (!v.is_object() || v.size() != 1) {
    // A bare string gets its own message, since some enum encodings write a variant without
    // content that way.
    if (v.is_string()) return Read(fmt::format("invalid type: string, expected a single-key enum object at `{}`", path));
    return Read(fmt::format("expected an object with exactly one variant key at `{}`", path));
  }
  const auto& [name, content] = *v.items().begin();
  for (auto known : variants) {
    if (name == known) return EnumValue{name, &content};
  }
  std::string expected;
  // The separator is left out only while the list is empty, giving for example `Title`,
  // `ParentPost`.
  for (auto known : variants) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", known);
  return Read(fmt::format("unknown variant `{}`, expected one of {} at `{}`", name, expected, path));
}

std::expected<std::string, std::string> enum_text(const EnumValue& e, const std::string& path) {
  // The variant name joins the path, so a number under HobbyId is reported at `hobby.HobbyId`.
  if (!e.content->is_string()) return Read(invalid_type(*e.content, "a string", at(path, e.name)));
  return e.content->get<std::string>();
}

// HobbyId is kept as plain text and not parsed as a UUID here, unlike the ids of a parent post or
// a tag.
std::expected<HobbyChoice, std::string> read_hobby(const json& v, const std::string& path) {
  auto e = read_enum(v, path, {"HobbyId", "OwnHobby"});
  if (!e) return Read(e.error());
  if (e->name == "HobbyId") {
    auto id = enum_text(*e, path);
    if (!id) return Read(id.error());
    return HobbyId{std::move(*id)};
  }
  // Only OwnHobby can be left at this point. Its fields are reported below `hobby.OwnHobby`.
  const auto p = at(path, "OwnHobby");
  if (auto ok = expect_object(*e->content, p, "struct OwnHobby"); !ok) return Read(ok.error());
  auto hobby = read_text(*e->content, "hobby", p);
  if (!hobby) return Read(hobby.error());
  auto lang = read_text(*e->content, "language_code", p);
  if (!lang) return Read(lang.error());
  return OwnHobby{std::move(*hobby), std::move(*lang)};
}

std::expected<TitleOrParent, std::string> read_title_or_parent(const json& v, const std::string& path) {
  auto e = read_enum(v, path, {"Title", "ParentPost"});
  if (!e) return Read(e.error());
  if (e->name == "Title") {
    auto t = enum_text(*e, path);
    if (!t) return Read(t.error());
    return Title{std::move(*t)};
  }
  // From here on the variant is ParentPost, whose id must parse as a UUID and whose title is
  // required, even though it may be empty.
  const auto p = at(path, "ParentPost");
  if (auto ok = expect_object(*e->content, p, "struct RootListingSummary"); !ok) return Read(ok.error());
  auto id = read_uuid(*e->content, "id", p);
  if (!id) return Read(id.error());
  auto title = read_text(*e->content, "title", p);
  if (!title) return Read(title.error());
  return RootListingSummary{*id, std::move(*title)};
}

std::expected<DescribeTag, std::string> read_tag(const json& v, const std::string& path) {
  auto e = read_enum(v, path, {"Existing", "New"});
  if (!e) return Read(e.error());
  // A new tag is just its name; an existing one also carries the id parsed below.
  if (e->name == "New") {
    auto name = enum_text(*e, path);
    if (!name) return Read(name.error());
    return NewTag{std::move(*name)};
  }
  const auto p = at(path, "Existing");
  if (auto ok = expect_object(*e->content, p, "struct UserHobbyTagSummary"); !ok) return Read(ok.error());
  auto id = read_uuid(*e->content, "id", p);
  if (!id) return Read(id.error());
  auto name = read_text(*e->content, "name", p);
  if (!name) return Read(name.error());
  return UserHobbyTagSummary{*id, std::move(*name)};
}

// Fields are checked in a fixed order, so a document with several faults reports only the first:
// title_or_parent, then offer, post_type_code and tags. Keys not looked up here are ignored.
std::expected<DescribeStep, std::string> read_describe(const json& v, const std::string& path) {
  if (auto ok = expect_object(v, path, "struct DescribeStep"); !ok) return Read(ok.error());
  auto top = object_field(v, "title_or_parent", path);
  if (!top) return Read(top.error());
  auto title_or_parent = read_title_or_parent(**top, at(path, "title_or_parent"));
  if (!title_or_parent) return Read(title_or_parent.error());
  auto offer = read_text(v, "offer", path);
  if (!offer) return Read(offer.error());
  auto code = read_text(v, "post_type_code", path);
  if (!code) return Read(code.error());
  std::vector<DescribeTag> tags;
  // Absent means no tags; null is not a list.
  if (auto it = v.find("tags"); it != v.end()) {
    const auto p = at(path, "tags");
    if (!it->is_array()) return Read(invalid_type(*it, "a sequence", p));
    for (std::size_t i = 0; i < it->size(); ++i) {
      // The index goes into the path, so a bad id in the second tag is reported at
      // `describe.tags[1].Existing.id`. One bad tag fails the whole session instead of being
      // dropped.
      auto tag = read_tag((*it)[i], fmt::format("{}[{}]", p, i));
      if (!tag) return Read(tag.error());
      tags.push_back(std::move(*tag));
    }
  }
  return DescribeStep{std::move(*title_or_parent), std::move(*offer), std::move(*code), std::move(tags)};
}

// coordinates and country_code are required once a location is present; region and city may be
// missing or null.
std::expected<LocationStep, std::string> read_location(const json& v, const std::string& path) {
  if (auto ok = expect_object(v, path, "struct LocationStep"); !ok) return Read(ok.error());
  auto coords = object_field(v, "coordinates", path);
  if (!coords) return Read(coords.error());
  // Coordinates are nested one level deeper, so their errors read `location.coordinates.latitude`,
  // while the other fields stay directly under `location`.
  const auto cp = at(path, "coordinates");
  if (auto ok = expect_object(**coords, cp, "struct Coordinates"); !ok) return Read(ok.error());
  auto lat = read_number(**coords, "latitude", cp);
  if (!lat) return Read(lat.error());
  auto lon = read_number(**coords, "longitude", cp);
  if (!lon) return Read(lon.error());
  auto country = read_text(v, "country_code", path);
  if (!country) return Read(country.error());
  auto region = read_optional_text(v, "region", path);
  if (!region) return Read(region.error());
  auto city = read_optional_text(v, "city", path);
  if (!city) return Read(city.error());
  return LocationStep{Coordinates{*lat, *lon}, std::move(*country), std::move(*region), std::move(*city)};
}

}  // namespace

// Fails with a text when a coordinate is not finite or a string is not valid UTF-8; nothing
// partial is returned.
std::expected<json, std::string> step_session_to_json(const StepSession& session) {
  json hobby = std::visit(Overloaded{
                              [](const HobbyId& id) { return variant_object("HobbyId", id.value); },
                              [](const OwnHobby& own) {
                                return variant_object(
                                    "OwnHobby", json{{"hobby", own.hobby}, {"language_code", own.language_code}});
                              },
                          },
                          session.hobby);
  // Stays null when the step has not been filled in, which the reader takes as unset.
  json location = nullptr;
  if (session.location) {
    const auto& l = *session.location;
    // JSON has no NaN or infinity: writing one would store a session that never reads back.
    if (!std::isfinite(l.coordinates.latitude) || !std::isfinite(l.coordinates.longitude)) {
      return std::unexpected(std::string("coordinates must be finite numbers"));
    }
    // nlohmann makes an object of a braced list when every element is a pair starting with a
    // string, which is how the nested coordinates become an object and not an array.
    location = json{{"coordinates", {{"latitude", l.coordinates.latitude}, {"longitude", l.coordinates.longitude}}},
                    {"country_code", l.country_code},
                    {"region", optional_text(l.region)},
                    {"city", optional_text(l.city)}};
  }
  // All three keys are written every time, with null for an unset step, so the document keeps one
  // shape.
  json document{{"hobby", std::move(hobby)},
                {"describe", session.describe ? describe_to_json(*session.describe) : json(nullptr)},
                {"location", std::move(location)}};
  // Building the document does not check the encoding of its strings; only dumping does. Running
  // it last covers the texts of every step in one go.
  if (auto error = repo::json_write_error(document)) return std::unexpected(std::move(*error));
  return document;
}

// The inverse of step_session_to_json. Only hobby is required, so {"hobby": {"HobbyId": "x"}}
// reads as a session with both other steps unset.
std::expected<StepSession, std::string> step_session_from_json(const json& document) {
  if (auto ok = expect_object(document, "", "struct StepSession"); !ok) return Read(ok.error());
  auto hobby_value = object_field(document, "hobby", "");
  if (!hobby_value) return Read(hobby_value.error());
  auto hobby = read_hobby(**hobby_value, "hobby");
  if (!hobby) return Read(hobby.error());
  StepSession session{std::move(*hobby), std::nullopt, std::nullopt};
  // The null test matters because the writer stores an unset step as null; without it
  // read_describe would refuse that as not an object. The location below follows the same rule.
  if (auto it = document.find("describe"); it != document.end() && !it->is_null()) {
    auto d = read_describe(*it, "describe");
    if (!d) return Read(d.error());
    session.describe = std::move(*d);
  }
  if (auto it = document.find("location"); it != document.end() && !it->is_null()) {
    auto l = read_location(*it, "location");
    if (!l) return Read(l.error());
    session.location = std::move(*l);
  }
  return session;
}

}  // namespace zv
