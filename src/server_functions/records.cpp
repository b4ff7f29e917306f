/*
 * Decodes request bodies into typed argument records, and writes answers as JSON and commands as
 * debug text for the log. A body becomes a tree of FormLevel through parse_bracket_form;
 * decode_args passes the root to read_args, and read_fields and read_variant then walk down the
 * tree until they reach the text, number and UUID readers. A failure is a plain message, and the
 * first one met ends the decoding and travels up unchanged, or with a short prefix for a UUID. On
 * the way out the write_json overloads drive one JsonWriter, where each key must be followed by
 * exactly one value and each begin by its end. HobbyMatches writes its JSON once, on construction,
 * and keeps the result beside the hobbies.
 */
#include "src/server_functions/records.hpp"

#include "lib/json_reader/json_reader.hpp"
#include "lib/text/text.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <span>

namespace zv::server_functions {
namespace {

using Kind = FormLevel::Kind;
// Decoded carries a value or a message. Failure is the other way round: it is set when something
// went wrong and empty on success, so `if (auto failed = ...)` enters the error branch.
template <typename T>
using Decoded = std::expected<T, std::string>;
using Failure = std::optional<std::string>;

// The value turned into another, or the same failure.
template <typename T, typename F>
auto map_ok(std::expected<T, std::string> value, F f) -> Decoded<decltype(f(std::move(*value)))> {
  // The message is moved on unchanged and f is not called, so a wrapper such as HobbyId is built
  // only from a value that decoded.
  if (!value) return std::unexpected(std::move(value.error()));
  return f(std::move(*value));
}

// Words the mismatch by what the level really is. The callers run unusable first, so the default
// branch stands for the two list kinds and not for invalid or unfilled levels.
std::string invalid_type(const FormLevel& level, std::string_view expected) {
  switch (level.kind) {
    case Kind::nested:
      return fmt::format("invalid type: map, expected {}", expected);
    case Kind::flat:
      return fmt::format("invalid type: string {}, expected {}", quote_debug(level.text), expected);
    default:
      return fmt::format("invalid type: sequence, expected {}", expected);
  }
}

// Invalid and unfilled levels answer with their own message wherever a value is asked of them.
Failure unusable(const FormLevel& level) {
  // For an invalid level the text is the message, not input. The readers ask here before they look
  // at the kind, or this message would be lost behind a general "invalid type" one.
  if (level.kind == Kind::invalid) return level.text;
  if (level.kind == Kind::uninitialised) return std::string("attempted to deserialize unitialised value");
  return std::nullopt;
}

// Takes the text as it stands: no trimming, and empty text is a valid value. Trimming is left to
// the services that want it.
Decoded<std::string> read_text(const FormLevel& level) {
  if (auto failed = unusable(level)) return std::unexpected(std::move(*failed));
  if (level.kind != Kind::flat) return std::unexpected(invalid_type(level, "a string"));
  return level.text;
}

// Decimal notation with optional sign, fraction and exponent, or inf, infinity and nan in
// any case; nothing else.
Decoded<double> parse_float(std::string_view text) {
  // Empty text has its own message; a lone sign falls through to the digit count below and gets
  // the general one.
  if (text.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
  const std::string invalid = "invalid float literal";
  bool negative = false;
  std::string_view body = text;
  // One sign at most is taken off here. In "+-5" the second sign is left in the body, where no
  // digit is found, so the text is refused.
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // The words are compared before the digit scan, which would refuse them. The sign counts for the
  // infinities: "-Infinity" gives negative infinity, while "-nan" is simply NaN.
  const std::string lower = ::zv::text::ascii_lower(body);
  if (lower == "inf" || lower == "infinity") return negative ? -INFINITY : INFINITY;
  if (lower == "nan") return NAN;
  // The scan checks the whole notation by hand because strtod takes more than is wanted here, such
  // as leading spaces, hexadecimal and trailing text. "0x10" stops at the x and is refused.
  std::size_t i = 0, mantissa_digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++mantissa_digits;
  // Digits on both sides of the point go into one count, so ".5" and "5." pass while "." alone
  // does not.
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::unexpected(invalid);
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exponent_digits;
    // An exponent mark needs digits after it: "1e5" and "1e+5" pass, "1e" and "1e+" do not.
    if (exponent_digits == 0) return std::unexpected(invalid);
  }
  // Anything left over refuses the text, even one trailing space.
  if (i != body.size()) return std::unexpected(invalid);
  // The text is plain decimal ASCII here, which strtod reads the same in every locale but
  // for the decimal point; the process keeps the "C" locale.
  const std::string copy(body);
  // The copy gives strtod the closing zero that a string_view need not have. Too large a number
  // comes back as infinity, not as an error. For "-52.50e1" the body is "52.50e1", strtod gives
  // 525 and the sign makes it -525.
  double value = std::strtod(copy.c_str(), nullptr);
  return negative ? -value : value;
}

// A number arrives as text like everything else in a form, so only a flat level reaches
// parse_float. Each other shape has its own message instead of the one from invalid_type.
Decoded<double> read_float(const FormLevel& level) {
  if (auto failed = unusable(level)) return std::unexpected(std::move(*failed));
  switch (level.kind) {
    case Kind::nested:
      return std::unexpected(std::string("Expected: f64, got a Map"));
    case Kind::sequence:
      return std::unexpected(std::string("Expected: f64, got a Sequence"));
    case Kind::ordered_seq:
      return std::unexpected(std::string("Expected: f64, got an OrderedSequence"));
    default:
      return parse_float(level.text);
  }
}

Decoded<db::Uuid> read_uuid(const FormLevel& level) {
  if (auto failed = unusable(level)) return std::unexpected(std::move(*failed));
  if (level.kind != Kind::flat) return std::unexpected(invalid_type(level, "a UUID string"));
  auto id = db::Uuid::parse(level.text);
  // The parser's reason follows a fixed prefix, so the caller can tell a malformed id from a level
  // of the wrong shape, which was refused above.
  if (!id) return std::unexpected("UUID parsing failed: " + id.error());
  return *id;
}

// Decodes a list item by item with the given reader. The first item that fails drops the whole
// list, so a caller never sees part of one. A single flat text is not taken as a list of one.
template <typename T, typename Element>
Decoded<std::vector<T>> read_list(const FormLevel& level, Element element) {
  if (auto failed = unusable(level)) return std::unexpected(std::move(*failed));
  std::vector<T> out;
  auto add = [&](const FormLevel& item) -> Failure {
    auto value = element(item);
    if (!value) return std::move(value.error());
    out.push_back(std::move(*value));
    return std::nullopt;
  };
  if (level.kind == Kind::ordered_seq) {
    // The index is not looked at: items held under 3 and 7 become elements 0 and 1 of the result,
    // in the order the level holds them.
    for (const auto& [index, item] : level.items)
      if (auto failed = add(item)) return std::unexpected(std::move(*failed));
  } else if (level.kind == Kind::sequence) {
    for (const auto& item : level.sequence)
      if (auto failed = add(item)) return std::unexpected(std::move(*failed));
  } else {
    return std::unexpected(invalid_type(level, "a sequence"));
  }
  return out;
}

// serde's wording, shared with the JSON reader.
template <std::size_t N>
std::string unknown_variant(std::string_view given, const std::array<std::string_view, N>& names) {
  return json_reader::detail::unknown_variant(given, names.data(), N);
}

// A one-of record: the member that sorts first names the variant, its level is the content.
template <typename T, std::size_t N, typename Content>
Decoded<T> read_variant(const FormLevel& level, const std::array<std::string_view, N>& names, Content content) {
  // The content callback gets the variant's position in `names` and the level below it. For a
  // level Hobby over HobbyId over the text "abc", read_update_command gets index 0,
  // read_hobby_choice gets index 0 again, and the result is HobbyId{"abc"}.
  if (auto failed = unusable(level)) return std::unexpected(std::move(*failed));
  auto index_of = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == name) return i;
    return std::nullopt;
  };
  switch (level.kind) {
    case Kind::flat:
      // Every variant here has content, so a bare name is never enough.
      if (index_of(level.text)) return std::unexpected(std::string("this value can only deserialize to a UnitVariant"));
      // A bare text fails either way; the two messages tell a known variant that lacks its content
      // from a name that is not a variant at all.
      return std::unexpected(unknown_variant(level.text, names));
    case Kind::nested: {
      if (level.members.empty()) return std::unexpected(std::string("no value to deserialize"));
      // Further members are not looked at. With both "Describe" and "Hobby" present, "Describe"
      // sorts first and decides, whatever order they were sent in.
      const auto& [name, inner] = *level.members.begin();
      auto index = index_of(name);
      if (!index) return std::unexpected(unknown_variant(name, names));
      return content(*index, inner);
    }
    default:
      return std::unexpected(level_debug(level) + " does not appear to be an enum");
  }
}

// A record with named fields: present fields decode in the order of their names, then the
// first missing one (in declaration order) that has no default is reported.
struct Field {
  // One expected member: its name, the reader that stores it, and whether it may be absent. With
  // has_default the target keeps the value it had before decoding.
  std::string_view name;
  std::function<Failure(const FormLevel&)> read;
  bool has_default = false;
};

// Returns nothing on success, when the readers have filled their targets. After a failure some
// targets may already be filled, so the callers throw the whole record away. Members that no field
// names are passed over.
Failure read_fields(const FormLevel& level, std::string_view record, std::initializer_list<Field> list) {
  const std::span<const Field> fields(list.begin(), list.size());
  if (auto failed = unusable(level)) return failed;
  if (level.kind != Kind::nested) return invalid_type(level, fmt::format("struct {}", record));
  std::vector<bool> seen(fields.size());
  // A bad value is reported before a missing one. If "language_code" is a map and "coordinates" is
  // absent, the answer is the type message for the former, and the missing field is not mentioned.
  for (const auto& [name, member] : level.members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != name) continue;
      if (auto failed = fields[i].read(member)) return failed;
      seen[i] = true;
    }
  }
  // Goes by the order of the list the caller wrote, so an empty GetHobbyArgs body reports `lang`
  // and not `id`. Reordering such a list changes the message.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!seen[i] && !fields[i].has_default) return fmt::format("missing field `{}`", fields[i].name);
  return std::nullopt;
}

// A field that stores what `reader` decodes into `target`.
template <typename T, typename Reader>
Field field(std::string_view name, T& target, Reader reader, bool has_default = false) {
  // The target is captured by reference, so a Field must not outlive the record it fills. The
  // callers build their fields inside the read_fields or read_args call itself, while the record
  // is a local beside it.
  return Field{name,
               [&target, reader](const FormLevel& level) -> Failure {
                 auto value = reader(level);
                 if (!value) return std::move(value.error());
                 target = std::move(*value);
                 return std::nullopt;
               },
               has_default};
}

// The positions in these arrays are the indexes the readers below branch on, so names and branches
// must change together. The last branch of each reader takes every remaining index: a name added
// without a branch would decode as the last variant.
constexpr std::array<std::string_view, 2> kHobbyChoiceNames{"HobbyId", "OwnHobby"};
constexpr std::array<std::string_view, 2> kTitleOrParentNames{"Title", "ParentPost"};
constexpr std::array<std::string_view, 2> kDescribeTagNames{"New", "Existing"};
constexpr std::array<std::string_view, 3> kUpdateCommandNames{"Hobby", "Describe", "Location"};

Decoded<OwnHobby> read_own_hobby(const FormLevel& level) {
  OwnHobby out;
  if (auto failed = read_fields(level, "OwnHobby", {field("hobby", out.hobby, read_text), field("language_code", out.language_code, read_text)})) return std::unexpected(std::move(*failed));
  return out;
}

Decoded<HobbyChoice> read_hobby_choice(const FormLevel& level) {
  return read_variant<HobbyChoice>(level, kHobbyChoiceNames, [](std::size_t index, const FormLevel& inner) -> Decoded<HobbyChoice> {
    if (index == 0) return map_ok(read_text(inner), [](std::string id) { return HobbyChoice(HobbyId{std::move(id)}); });
    return map_ok(read_own_hobby(inner), [](OwnHobby own) { return HobbyChoice(std::move(own)); });
  });
}

// Takes the same member names, id and title, that write_json gives this record, so a listing from
// the search answer can be sent back as the parent.
Decoded<RootListingSummary> read_root_listing(const FormLevel& level) {
  RootListingSummary out;
  if (auto failed = read_fields(level, "RootListingSummary", {field("id", out.id, read_uuid), field("title", out.title, read_text)})) return std::unexpected(std::move(*failed));
  return out;
}

Decoded<UserHobbyTagSummary> read_tag_summary(const FormLevel& level) {
  UserHobbyTagSummary out;
  if (auto failed = read_fields(level, "UserHobbyTagSummary", {field("id", out.id, read_uuid), field("name", out.name, read_text)})) return std::unexpected(std::move(*failed));
  return out;
}

Decoded<TitleOrParent> read_title_or_parent(const FormLevel& level) {
  return read_variant<TitleOrParent>(level, kTitleOrParentNames, [](std::size_t index, const FormLevel& inner) -> Decoded<TitleOrParent> {
    if (index == 0) return map_ok(read_text(inner), [](std::string t) { return TitleOrParent(Title{std::move(t)}); });
    return map_ok(read_root_listing(inner), [](RootListingSummary p) { return TitleOrParent(std::move(p)); });
  });
}

Decoded<DescribeTag> read_describe_tag(const FormLevel& level) {
  return read_variant<DescribeTag>(level, kDescribeTagNames, [](std::size_t index, const FormLevel& inner) -> Decoded<DescribeTag> {
    if (index == 0) return map_ok(read_text(inner), [](std::string n) { return DescribeTag(NewTag{std::move(n)}); });
    return map_ok(read_tag_summary(inner), [](UserHobbyTagSummary t) { return DescribeTag(std::move(t)); });
  });
}

Decoded<DescribeStep> read_describe(const FormLevel& level) {
  // The Title is only a starting value for the variant. title_or_parent has no default, so a
  // successful decode has always replaced it.
  DescribeStep out{Title{}, {}, {}, {}};
  auto tags = [](const FormLevel& l) { return read_list<DescribeTag>(l, read_describe_tag); };
  // Only the tags may be absent, which leaves the list empty. The other three members must be
  // there, though their text may be empty.
  if (auto failed = read_fields(level, "Describe", {field("title_or_parent", out.title_or_parent, read_title_or_parent), field("offer", out.offer, read_text),
                 field("post_type_code", out.post_type_code, read_text), field("tags", out.tags, tags, true)})) return std::unexpected(std::move(*failed));
  return out;
}

Decoded<Coordinates> read_coordinates(const FormLevel& level) {
  Coordinates out;
  if (auto failed = read_fields(level, "Coordinates", {field("latitude", out.latitude, read_float), field("longitude", out.longitude, read_float)})) return std::unexpected(std::move(*failed));
  return out;
}

// What the page sends holds only the point and a language. The country, region and city that
// write_location writes are not read from the form.
Decoded<LocationCommand> read_location(const FormLevel& level) {
  LocationCommand out;
  if (auto failed = read_fields(level, "Location", {field("coordinates", out.coordinates, read_coordinates), field("language_code", out.language_code, read_text)})) return std::unexpected(std::move(*failed));
  return out;
}

Decoded<UpdateCommand> read_update_command(const FormLevel& level) {
  return read_variant<UpdateCommand>(level, kUpdateCommandNames, [](std::size_t index, const FormLevel& inner) -> Decoded<UpdateCommand> {
    switch (index) {
      case 0:
        // The alternative is named by position because the payload can itself be a variant, as
        // HobbyChoice is. debug_text switches on the same positions.
        return map_ok(read_hobby_choice(inner), [](HobbyChoice c) { return UpdateCommand(std::in_place_index<0>, std::move(c)); });
      case 1:
        return map_ok(read_describe(inner), [](DescribeStep d) { return UpdateCommand(std::in_place_index<1>, std::move(d)); });
      default:
        return map_ok(read_location(inner), [](LocationCommand l) { return UpdateCommand(std::in_place_index<2>, std::move(l)); });
    }
  });
}

// The body's root; a root that turned invalid (a list element at the top) has no members.
Decoded<FormLevel> read_root(std::string_view body) {
  auto root = parse_bracket_form(body);
  // Such a body is then treated like an empty one: records whose fields all have defaults decode,
  // and the others report their first missing field. A body that failed to parse keeps its own
  // error.
  if (root && root->kind != Kind::nested) return FormLevel{Kind::nested, {}, {}, {}, {}};
  return root;
}

Failure read_args(std::string_view body, std::initializer_list<Field> fields) {
  auto root = read_root(body);
  if (!root) return std::move(root.error());
  // read_root gives a nested level or an error, so a failure from here is about a member: a bad
  // value or a missing field.
  return read_fields(*root, "Args", fields);
}

}  // namespace

template <>
std::expected<NoArgs, std::string> decode_args<NoArgs>(std::string_view body) {
  NoArgs out;
  // The body is still parsed, so one that parse_bracket_form refuses fails even though no argument
  // is expected. Extra members do no harm.
  if (auto failed = read_args(body, {})) return std::unexpected(std::move(*failed));
  return out;
}

template <>
std::expected<GetAddOfferSessionArgs, std::string> decode_args<GetAddOfferSessionArgs>(std::string_view body) {
  GetAddOfferSessionArgs out;
  // An absent session_id leaves the optional empty, which the session service takes as "whatever
  // the cookie holds". An id that is present is passed on as text and not checked as a UUID here.
  if (auto failed = read_args(body, {field("session_id", out.session_id, read_text, true)})) return std::unexpected(std::move(*failed));
  return out;
}

template <>
std::expected<GetHobbyArgs, std::string> decode_args<GetHobbyArgs>(std::string_view body) {
  GetHobbyArgs out;
  if (auto failed = read_args(body, {field("lang", out.lang, read_text), field("id", out.id, read_text)})) return std::unexpected(std::move(*failed));
  return out;
}

template <>
std::expected<SearchArgs, std::string> decode_args<SearchArgs>(std::string_view body) {
  SearchArgs out;
  if (auto failed = read_args(body, {field("lang", out.lang, read_text), field("query", out.query, read_text)})) return std::unexpected(std::move(*failed));
  return out;
}

template <>
std::expected<ReverseGeoArgs, std::string> decode_args<ReverseGeoArgs>(std::string_view body) {
  ReverseGeoArgs out;
  if (auto failed = read_args(body, {field("lang", out.lang, read_text), field("lat", out.lat, read_float), field("lng", out.lng, read_float)})) return std::unexpected(std::move(*failed));
  return out;
}

template <>
std::expected<AcceptArgs, std::string> decode_args<AcceptArgs>(std::string_view body) {
  // The empty hobby choice only gives the command a starting alternative. command is required, so
  // the placeholder never leaves this function on success.
  AcceptArgs out{HobbyChoice(HobbyId{}), {}};
  if (auto failed = read_args(body, {field("command", out.command, read_update_command), field("session_id", out.session_id, read_text, true)}))
    return std::unexpected(std::move(*failed));
  return out;
}

template <>
std::expected<SubmitArgs, std::string> decode_args<SubmitArgs>(std::string_view body) {
  SubmitArgs out;
  if (auto failed = read_args(body, {field("session_id", out.session_id, read_text, true)})) return std::unexpected(std::move(*failed));
  return out;
}

template <>
std::expected<SearchParentListingsArgs, std::string> decode_args<SearchParentListingsArgs>(std::string_view body) {
  SearchParentListingsArgs out;
  if (auto failed = read_args(body, {field("title_fragment", out.title_fragment, read_text)})) return std::unexpected(std::move(*failed));
  return out;
}

template <>
std::expected<SearchUserHobbyTagsArgs, std::string> decode_args<SearchUserHobbyTagsArgs>(std::string_view body) {
  SearchUserHobbyTagsArgs out;
  if (auto failed = read_args(body, {field("name_fragment", out.name_fragment, read_text), field("language_code", out.language_code, read_text),
                                     field("session_id", out.session_id, read_text, true)}))
    return std::unexpected(std::move(*failed));
  return out;
}

template <>
std::expected<PostTypesArgs, std::string> decode_args<PostTypesArgs>(std::string_view body) {
  PostTypesArgs out;
  if (auto failed = read_args(body, {field("language_code", out.language_code, read_text)})) return std::unexpected(std::move(*failed));
  return out;
}

void write_json(JsonWriter& out, const std::string& value) { out.string(value); }

namespace {

// The two overloads let write_pair take either kind of id: Hobby carries its id as text, the
// listing and tag summaries as a Uuid.
void write_member(JsonWriter& out, std::string_view name, const std::string& text) {
  out.key(name);
  out.string(text);
}
void write_member(JsonWriter& out, std::string_view name, const db::Uuid& id) {
  out.key(name);
  out.uuid(id);
}

// The answers' two-member records.
template <typename A, typename B>
void write_pair(JsonWriter& out, std::string_view first, const A& a, std::string_view second, const B& b) {
  out.begin_object();
  write_member(out, first, a);
  write_member(out, second, b);
  out.end_object();
}

}  // namespace

void write_json(JsonWriter& out, const Hobby& value) { write_pair(out, "id", value.id, "name", value.name); }

HobbyMatches::HobbyMatches() {
  // The empty answer is built once, by the other constructor, on first use. Default-constructed
  // objects then share it instead of writing "[]" each time.
  static const HobbyMatches none(std::vector<Hobby>{});
  answer_ = none.answer_;
}

HobbyMatches::HobbyMatches(std::vector<Hobby> hobbies) {
  // About the size of the text, so that it is written into one buffer.
  std::size_t capacity = 2;
  // The 2 is for the brackets, and the 20 is the 19 characters of {"id":"","name":""} and a comma.
  // An id of 36 and a name of 5 characters give 63 for a text of 62. Escapes make the text longer,
  // and the buffer then simply grows.
  for (const auto& hobby : hobbies) capacity += hobby.id.size() + hobby.name.size() + 20;
  JsonWriter out(capacity);
  write_json(out, hobbies);
  auto text = std::move(out).finish();
  // A text the writer refused, for example a name that is not UTF-8, is kept as its message and
  // not thrown. The hobbies stay readable, and the hobby search does not cache such an answer.
  std::expected<http::KeptBodyPtr, std::string> json =
      text ? std::expected<http::KeptBodyPtr, std::string>(std::make_shared<const http::KeptBody>(
                 std::move(*text), http::KeptBodyOptions{.content_type = "application/json"}))
           : std::unexpected(std::move(text.error()));
  // The hobbies are moved only now, after the text has been written from them. The answer is const
  // from here on, so the list and its JSON cannot drift apart.
  answer_ = std::make_shared<const Answer>(Answer{std::move(hobbies), std::move(json)});
}
void write_json(JsonWriter& out, const RootListingSummary& value) { write_pair(out, "id", value.id, "title", value.title); }
void write_json(JsonWriter& out, const UserHobbyTagSummary& value) { write_pair(out, "id", value.id, "name", value.name); }
void write_json(JsonWriter& out, const PostTypeSummary& value) { write_pair(out, "code", value.code, "name", value.name); }

void write_json(JsonWriter& out, const ResolvedLocation& value) {
  out.begin_object();
  out.key("point");
  out.begin_object();
  out.key("lat");
  // A NaN or infinite coordinate comes out as null, since JSON has no number for it.
  out.number(value.point.lat);
  out.key("lng");
  out.number(value.point.lng);
  out.end_object();
  write_member(out, "address", value.address);
  out.end_object();
}

namespace {

// {"Variant": content}
template <typename F>
void tagged(JsonWriter& out, std::string_view name, F content) {
  // The content callback must write exactly one value, because a key is waiting for it. It runs
  // before this returns, so the callers may capture their locals by reference.
  out.begin_object();
  out.key(name);
  content();
  out.end_object();
}

// Writes {"HobbyId":"abc"} or {"OwnHobby":{"hobby":...,"language_code":...}}. The tags are the
// names that read_hobby_choice accepts, so the written form and the read form match.
void write_hobby_choice(JsonWriter& out, const HobbyChoice& choice) {
  if (const auto* id = std::get_if<HobbyId>(&choice)) return tagged(out, "HobbyId", [&] { out.string(id->value); });
  const auto& own = std::get<OwnHobby>(choice);
  tagged(out, "OwnHobby", [&] {
    write_pair(out, "hobby", own.hobby, "language_code", own.language_code);
  });
}

// An absent text becomes null. The key has already been written by the caller, so something has to
// follow it.
void write_optional_text(JsonWriter& out, const std::optional<std::string>& text) {
  if (text)
    out.string(*text);
  else
    out.null();
}

void write_describe(JsonWriter& out, const DescribeStep& describe) {
  out.begin_object();
  out.key("title_or_parent");
  if (const auto* title = std::get_if<Title>(&describe.title_or_parent))
    tagged(out, "Title", [&] { out.string(title->value); });
  else
    tagged(out, "ParentPost", [&] { write_json(out, std::get<RootListingSummary>(describe.title_or_parent)); });
  out.key("offer");
  out.string(describe.offer);
  out.key("post_type_code");
  out.string(describe.post_type_code);
  out.key("tags");
  // The array is written even when there are no tags, so a reader of the answer finds [] and not a
  // missing member.
  out.begin_array();
  for (const auto& tag : describe.tags) {
    if (const auto* fresh = std::get_if<NewTag>(&tag))
      tagged(out, "New", [&] { out.string(fresh->name); });
    else
      tagged(out, "Existing", [&] { write_json(out, std::get<UserHobbyTagSummary>(tag)); });
  }
  out.end_array();
  out.end_object();
}

void write_location(JsonWriter& out, const LocationStep& location) {
  out.begin_object();
  out.key("coordinates");
  out.begin_object();
  out.key("latitude");
  out.number(location.coordinates.latitude);
  out.key("longitude");
  out.number(location.coordinates.longitude);
  out.end_object();
  out.key("country_code");
  out.string(location.country_code);
  out.key("region");
  write_optional_text(out, location.region);
  out.key("city");
  write_optional_text(out, location.city);
  out.end_object();
}

}  // namespace

// The three keys are there at every stage, with null for a step not yet filled in. A session with
// just its hobby reads {"hobby":{"HobbyId":"abc"},"describe":null,"location":null}.
void write_json(JsonWriter& out, const StepSession& value) {
  out.begin_object();
  out.key("hobby");
  write_hobby_choice(out, value.hobby);
  out.key("describe");
  if (value.describe)
    write_describe(out, *value.describe);
  else
    out.null();
  out.key("location");
  if (value.location)
    write_location(out, *value.location);
  else
    out.null();
  out.end_object();
}

// The wrapper is what tells a published post from one being filled in: the latter has "hobby" at
// the top, this one has "Published".
void write_json(JsonWriter& out, const PublishedSession& value) {
  out.begin_object();
  out.key("Published");
  write_json(out, value.session);
  out.end_object();
}

void write_json(JsonWriter& out, const WizardSession& value) {
  // Each alternative goes to its own overload and no tag is added here, so the shape alone says
  // which one it is.
  std::visit([&out](const auto& v) { write_json(out, v); }, value);
}

void write_json(JsonWriter& out, const SubmitOutcome& value) {
  out.begin_object();
  out.key("session");
  write_json(out, value.session);
  out.key("now");
  out.boolean(value.now);
  // Whether a picture went along with this submission. The submit service sets it only together
  // with `now`, so a repeated submission of a post already out answers false for both.
  out.key("image");
  out.boolean(value.image);
  out.end_object();
}

namespace {

std::string debug_hobby_choice(const HobbyChoice& choice) {
  // The name appears twice because the variant and the type it holds share it:
  // HobbyId(HobbyId("abc")). Doubled braces in these formats print as single ones.
  if (const auto* id = std::get_if<HobbyId>(&choice)) return fmt::format("HobbyId(HobbyId({}))", quote_debug(id->value));
  const auto& own = std::get<OwnHobby>(choice);
  return fmt::format("OwnHobby(OwnHobby {{ hobby: {}, language_code: {} }})", quote_debug(own.hobby), quote_debug(own.language_code));
}

std::string debug_describe(const DescribeStep& d) {
  std::string title;
  if (const auto* t = std::get_if<Title>(&d.title_or_parent)) {
    title = fmt::format("Title({})", quote_debug(t->value));
  } else {
    const auto& p = std::get<RootListingSummary>(d.title_or_parent);
    title = fmt::format("ParentPost(RootListingSummary {{ id: {}, title: {} }})", p.id.to_string(), quote_debug(p.title));
  }
  std::string tags = "[";
  for (const auto& tag : d.tags) {
    // The text starts as "[" with length 1, so a longer one already holds a tag and needs a
    // separator before the next.
    if (tags.size() > 1) tags += ", ";
    if (const auto* fresh = std::get_if<NewTag>(&tag)) {
      tags += fmt::format("New({})", quote_debug(fresh->name));
    } else {
      const auto& t = std::get<UserHobbyTagSummary>(tag);
      tags += fmt::format("Existing(UserHobbyTagSummary {{ id: {}, name: {} }})", t.id.to_string(), quote_debug(t.name));
    }
  }
  tags += "]";
  return fmt::format("Describe {{ title_or_parent: {}, offer: {}, post_type_code: {}, tags: {} }}", title, quote_debug(d.offer),
                     quote_debug(d.post_type_code), tags);
}

}  // namespace

// Describes a command for the log. The session service logs it before looking up the session, so a
// command that is then refused has its line too. Texts go through quote_debug, while ids and
// numbers are printed bare.
std::string debug_text(const UpdateCommand& command) {
  switch (command.index()) {
    case 0:
      return fmt::format("Hobby({})", debug_hobby_choice(std::get<0>(command)));
    case 1:
      return fmt::format("Describe({})", debug_describe(std::get<1>(command)));
    default: {
      const auto& l = std::get<2>(command);
      return fmt::format(
          "Location {{ coordinates: Coordinates {{ latitude: Latitude({}), longitude: Longitude({}) }}, language_code: {} }}",
          json_reader::float_text(l.coordinates.latitude, json_reader::FloatStyle::Debug),
          json_reader::float_text(l.coordinates.longitude, json_reader::FloatStyle::Debug), quote_debug(l.language_code));
    }
  }
}

}  // namespace zv::server_functions
