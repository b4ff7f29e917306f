#pragma once
// The checks and saves of wizard steps 1 to 3, shared by the classic step handler and the
// newer front end's session service: each step checks its answers, cleans the typed texts,
// looks up or creates what they name and hands one update to the session store.
//
//   auto done = co_await handle_step1(sessions, hobbies, session_id, OwnHobby{"Chess", "en"});
//   if (!done) ... std::visit over done.error().value, or step_error_code(done.error()) ...
//
// Collaborators are taken by reference and must outlive the awaited call.

#include "src/add_offer/geocoding_client.hpp"
#include "src/auth/user.hpp"
#include "src/core/error/app_error.hpp"
#include "src/repositories/add_offer_session_repository.hpp"
#include "src/repositories/catalog_repositories.hpp"
#include "src/repositories/hobby_repository.hpp"
#include "src/repositories/step_session.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zv::add_offer {

// Least byte lengths of the cleaned texts.
inline constexpr std::size_t kMinHobbyNameBytes = 3;
inline constexpr std::size_t kMinTitleBytes = 5;
inline constexpr std::size_t kMinOfferBytes = 10;

// A typed text as it is checked and stored: without Unicode white space at its ends, then
// through the HTML sanitiser. Its length is counted in bytes.
std::string normalise_user_text(std::string_view text);

// "lat,lon": exactly two decimal numbers (blanks around each allowed), latitude in [-90, 90]
// and longitude in [-180, 180]; nothing else reads.
std::optional<Coordinates> parse_coordinates(std::string_view text);

struct HobbyStepError {
  struct IncorrectData {};
  struct HobbyNameTooShort {
    std::size_t min_length;
  };
  struct HobbyNotFound {};
  std::variant<IncorrectData, HobbyNameTooShort, HobbyNotFound, AppError> value;
};

struct DescribeStepError {
  struct IncorrectData {};
  struct TitleTooShort {
    std::size_t min_length;
  };
  struct DescriptionTooShort {
    std::size_t min_length;
  };
  struct LoginToContinueSeries {};
  struct InvalidParentPost {};
  struct InvalidPostType {};
  std::variant<IncorrectData, TitleTooShort, DescriptionTooShort, LoginToContinueSeries, InvalidParentPost,
               InvalidPostType, AppError>
      value;
};

struct LocationStepError {
  struct InvalidInput {};
  struct SessionExpiredOrInvalid {};
  std::variant<InvalidInput, SessionExpiredOrInvalid, AppError> value;
};

// The error code texts the session service answers with; "Unexpected" for an AppError.
std::string_view step_error_code(const HobbyStepError& error);
std::string_view step_error_code(const DescribeStepError& error);
std::string_view step_error_code(const LocationStepError& error);

template <typename E>
using StepResult = boost::asio::awaitable<std::expected<void, E>>;

// Saves the hobby part; the first step, so it creates the session when none is stored.
StepResult<HobbyStepError> handle_step1(AddOfferSessionRepository& sessions, const HobbyRepository& hobbies,
                                        std::string session_id, HobbyChoice choice);

// Saves the description part of a stored session. A signed-in user is needed only to continue
// one of the user's own root offers.
StepResult<DescribeStepError> handle_step2(AddOfferSessionRepository& sessions, const ListingRepository& listings,
                                           const PostTypeRepository& post_types, std::optional<auth::User> user,
                                           std::string session_id, DescribeStep step);

// Reverse-geocodes the point in the language given, adds its country when it is new and saves
// the location part of a stored session.
StepResult<LocationStepError> handle_step3(AddOfferSessionRepository& sessions, const GeocodingClient& geocoder,
                                           const CountryRepository& countries, std::string session_id,
                                           std::string coordinates, std::string language_code);

}  // namespace zv::add_offer
