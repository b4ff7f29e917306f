/*
 * Checks the answers of wizard steps 1 to 3 and hands each accepted step to the session store as
 * one StepUpdate. Each step is a coroutine that leaves with the first error it meets, so nothing
 * is saved from a step that fails its checks. Steps 2 and 3 first require a stored session, while
 * step 1 goes straight to the save. Typed texts are cleaned before they are measured, and the
 * cleaned form is what gets stored. Repository and geocoder failures travel as the AppError
 * alternative of the step's own error type.
 */
#include "src/add_offer/step_logic.hpp"

#include "lib/html/sanitise.hpp"
#include "lib/log/log.hpp"
#include "lib/utf8/utf8.hpp"
#include "src/db/error.hpp"

#include <charconv>
#include <cmath>

namespace zv::add_offer {
namespace {

// Passed to log::info as the target of step 3's messages; the text is data, not a reference to a
// symbol here.
constexpr std::string_view kStep3Target = "server::next::add_offer::handlers::step3";

// Wraps a repository error in the step's error type E, which callers name because it can't be
// deduced. The default argument is evaluated where the call stands, so the recorded location is
// the failing co_return and not this helper.
template <typename E, typename RepoError>
std::unexpected<E> app_error(RepoError error, std::source_location l = std::source_location::current()) {
  return std::unexpected(E{AppError::repository(std::move(error), l)});
}

// Optional sign, digits with an optional fraction (or a fraction alone), optional exponent.
bool is_decimal_number(std::string_view s) {
  // One cursor runs over the whole text. The digits lambda moves it past a run of digits and
  // returns the run's length, so zero means that no digit stood there.
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Digits on both sides of the point are added up, so "5." and ".5" each count one and pass,
  // while "." or a bare sign counts none and is refused.
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent mark must be followed by at least one digit: "1e" and "1e+" are refused.
    if (digits() == 0) return false;
  }
  // Leftover characters make the text invalid. For "0x10" the cursor stops at the x, at 1 of 4.
  return i == s.size();
}

// Checks the shape before converting, because from_chars by itself would also take "inf" and "nan"
// and would stop quietly at trailing text. The shape check also guarantees a non-empty piece,
// which front() below needs.
std::optional<double> read_number(std::string_view piece) {
  piece = utf8::trim_white_space(piece);
  if (!is_decimal_number(piece)) return std::nullopt;
  if (piece.front() == '+') piece.remove_prefix(1);  // from_chars takes no plus sign
  double value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // Out of double's range reads as infinity, which the range check refuses anyway.
  if (ec == std::errc::result_out_of_range) return HUGE_VAL;
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

}  // namespace

// Trimming comes first, so white space that only appears at the ends once tags are removed is not
// trimmed. Sanitising can also lengthen a text: "a&b" becomes "a&amp;b", 7 bytes, and that is the
// length the minimums are compared with.
std::string normalise_user_text(std::string_view text) { return html::sanitise_html(utf8::trim_white_space(text)); }

// Splits at the single comma and reads each half by itself. "1,2,3" fails on the second comma, and
// "1," fails because its empty second half holds no digit.
std::optional<Coordinates> parse_coordinates(std::string_view text) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos || text.find(',', comma + 1) != std::string_view::npos) return std::nullopt;
  const auto latitude = read_number(text.substr(0, comma));
  const auto longitude = read_number(text.substr(comma + 1));
  if (!latitude || !longitude) return std::nullopt;
  // Comparisons are false for NaN, so it fails here too.
  if (!(*latitude >= -90 && *latitude <= 90) || !(*longitude >= -180 && *longitude <= 180)) return std::nullopt;
  return Coordinates{*latitude, *longitude};
}

// The final else takes AppError, but it would also take any alternative added to the variant
// later, so a new error needs its own branch here or it is reported as "Unexpected". The two
// overloads below work the same way.
std::string_view step_error_code(const HobbyStepError& error) {
  return std::visit(
      [](const auto& v) -> std::string_view {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, HobbyStepError::IncorrectData>) return "IncorrectData";
        else if constexpr (std::is_same_v<V, HobbyStepError::HobbyNameTooShort>) return "HobbyNameTooShort";
        else if constexpr (std::is_same_v<V, HobbyStepError::HobbyNotFound>) return "HobbyNotFound";
        else return "Unexpected";
      },
      error.value);
}

std::string_view step_error_code(const DescribeStepError& error) {
  return std::visit(
      [](const auto& v) -> std::string_view {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, DescribeStepError::IncorrectData>) return "IncorrectData";
        else if constexpr (std::is_same_v<V, DescribeStepError::TitleTooShort>) return "TitleTooShort";
        else if constexpr (std::is_same_v<V, DescribeStepError::DescriptionTooShort>) return "DescriptionTooShort";
        else if constexpr (std::is_same_v<V, DescribeStepError::LoginToContinueSeries>) return "LoginToContinueSeries";
        else if constexpr (std::is_same_v<V, DescribeStepError::InvalidParentPost>) return "InvalidParentPost";
        else if constexpr (std::is_same_v<V, DescribeStepError::InvalidPostType>) return "InvalidPostType";
        else return "Unexpected";
      },
      error.value);
}

std::string_view step_error_code(const LocationStepError& error) {
  return std::visit(
      [](const auto& v) -> std::string_view {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, LocationStepError::InvalidInput>) return "InvalidInput";
        else if constexpr (std::is_same_v<V, LocationStepError::SessionExpiredOrInvalid>) return "SessionExpiredOrInvalid";
        else return "Unexpected";
      },
      error.value);
}

// An id choice must parse as a UUID and name an existing hobby; an own hobby is cleaned and
// measured instead, with no lookup. The choice is edited in place and then moved into the update.
StepResult<HobbyStepError> handle_step1(AddOfferSessionRepository& sessions, const HobbyRepository& hobbies,
                                        std::string session_id, HobbyChoice choice) {
  using E = HobbyStepError;
  if (auto* id = std::get_if<HobbyId>(&choice)) {
    if (id->value.empty()) co_return std::unexpected(E{E::IncorrectData{}});
    const auto uuid = db::Uuid::parse(id->value);
    if (!uuid) co_return std::unexpected(E{E::IncorrectData{}});
    auto row = co_await hobbies.get_hobby_by_id(*uuid);
    if (!row) co_return app_error<E>(std::move(row.error()));
    if (!*row) co_return std::unexpected(E{E::HobbyNotFound{}});
  } else {
    // A reference into choice, so the cleaned name is the one saved below. An empty name is
    // IncorrectData, whereas blanks alone pass that check, are trimmed to nothing and give
    // HobbyNameTooShort.
    auto& own = std::get<OwnHobby>(choice);
    if (own.hobby.empty()) co_return std::unexpected(E{E::IncorrectData{}});
    own.hobby = normalise_user_text(own.hobby);
    if (own.hobby.size() < kMinHobbyNameBytes) co_return std::unexpected(E{E::HobbyNameTooShort{kMinHobbyNameBytes}});
  }
  // Named, not a temporary in the co_await: g++ 12 destroys such temporaries twice.
  StepUpdate update{StepUpdate::Hobby{std::move(choice)}};
  auto saved = co_await sessions.update_step_session(std::move(session_id), std::move(update));
  if (!saved) co_return app_error<E>(std::move(saved.error()));
  co_return std::expected<void, E>{};
}

// Checks run in a fixed order: session, offer text, post type, then title or parent. With several
// bad answers only the first is reported, so reordering them changes which error the user sees.
StepResult<DescribeStepError> handle_step2(AddOfferSessionRepository& sessions, const ListingRepository& listings,
                                           const PostTypeRepository& post_types, std::optional<auth::User> user,
                                           std::string session_id, DescribeStep step) {
  using E = DescribeStepError;
  // Read only to learn that the session exists; its content isn't used. The id is not moved here
  // because the save at the end still needs it.
  auto stored = co_await sessions.read_add_offer_session(session_id);
  if (!stored) co_return app_error<E>(std::move(stored.error()));
  if (!*stored) co_return std::unexpected(E{E::IncorrectData{}});

  step.offer = normalise_user_text(step.offer);
  if (step.offer.size() < kMinOfferBytes) co_return std::unexpected(E{E::DescriptionTooShort{kMinOfferBytes}});

  // The code is a lookup key, so it is trimmed but not sanitised; the trimmed form is both looked
  // up and stored.
  step.post_type_code = std::string(utf8::trim_white_space(step.post_type_code));
  if (step.post_type_code.empty()) co_return std::unexpected(E{E::InvalidPostType{}});
  auto post_type = co_await post_types.get_post_type_by_code(step.post_type_code);
  if (!post_type) co_return app_error<E>(std::move(post_type.error()));
  if (!*post_type) co_return std::unexpected(E{E::InvalidPostType{}});

  if (auto* title = std::get_if<Title>(&step.title_or_parent)) {
    title->value = normalise_user_text(title->value);
    if (title->value.size() < kMinTitleBytes) co_return std::unexpected(E{E::TitleTooShort{kMinTitleBytes}});
  } else {
    auto& parent = std::get<RootListingSummary>(step.title_or_parent);
    // Login is asked for only on this branch, and before the lookup, since the ownership check
    // below reads user->id.
    if (!user) co_return std::unexpected(E{E::LoginToContinueSeries{}});
    auto listing = co_await listings.get_listing_by_id(parent.id);
    if (!listing) co_return app_error<E>(std::move(listing.error()));
    const auto& row = *listing;
    // The parent must exist, belong to this user and have no parent itself. All three failures
    // give the same error, so the answer doesn't tell a missing listing from someone else's.
    if (!row || row->user_id != user->id || row->parent_listing_id) co_return std::unexpected(E{E::InvalidParentPost{}});
    // The stored title, whatever the client sent.
    parent = RootListingSummary{row->id, row->title};
  }

  StepUpdate update{StepUpdate::Describe{std::move(step)}};
  auto saved = co_await sessions.update_step_session(std::move(session_id), std::move(update));
  if (!saved) co_return app_error<E>(std::move(saved.error()));
  co_return std::expected<void, E>{};
}

// The session and the coordinates are checked before the geocoder is called, so a request that
// can't succeed causes no outside lookup.
StepResult<LocationStepError> handle_step3(AddOfferSessionRepository& sessions, const GeocodingClient& geocoder,
                                           const CountryRepository& countries, std::string session_id,
                                           std::string coordinates, std::string language_code) {
  using E = LocationStepError;
  auto stored = co_await sessions.read_add_offer_session(session_id);
  if (!stored) co_return app_error<E>(std::move(stored.error()));
  if (!*stored) co_return std::unexpected(E{E::SessionExpiredOrInvalid{}});

  const auto point = parse_coordinates(coordinates);
  if (!point) co_return std::unexpected(E{E::InvalidInput{}});

  auto address = co_await nominatim_reverse(geocoder, *point, std::move(language_code));
  if (!address) co_return std::unexpected(E{AppError::geocode(address.error())});

  // The country has to be known before the location is saved. Its code comes from the geocoder's
  // answer, not from the client, and an unknown one is inserted on the spot.
  auto country = co_await countries.get_country_by_code(address->country_code);
  if (!country) co_return app_error<E>(std::move(country.error()));
  if (!*country) {
    log::info(kStep3Target,
              "Country code '{}' not found in repository. Attempting to insert it. Full country name from geocoding: "
              "'{}'.",
              address->country_code, address->country);
    auto inserted = co_await countries.insert_country(address->country_code);
    if (!inserted) {
      // Another request inserted the same new country first: it is there now, which is all we need.
      if (!inserted.error().is_unique_violation()) co_return app_error<E>(std::move(inserted.error()));
    } else {
      log::info(kStep3Target, "Successfully inserted new country code: '{}' into repository.", address->country_code);
    }
  }

  // The address parts are moved out only here, after the lookup, the insert and the log lines that
  // read them. The point saved is the one the client sent, as parsed.
  StepUpdate update{StepUpdate::Location{
      LocationStep{*point, std::move(address->country_code), std::move(address->county), std::move(address->city)}}};
  auto saved = co_await sessions.update_step_session(std::move(session_id), std::move(update));
  if (!saved) co_return app_error<E>(std::move(saved.error()));
  co_return std::expected<void, E>{};
}

}  // namespace zv::add_offer
