#pragma once
// The classic wizard's step posts: htmx posts each step's multipart form to the page's own
// URL with "?step=stepN". Steps 1 to 3 run the shared step logic and answer with the next
// step's fragments, a 422 line for the page's error container, or a bare status.

#include "lib/http/router.hpp"
#include "src/add_offer/geocoding_client.hpp"
#include "src/core/config/app_config.hpp"
#include "src/core/localization/fluent_translator.hpp"
#include "src/repositories/add_offer_session_claims.hpp"
#include "src/repositories/add_offer_session_repository.hpp"
#include "src/repositories/catalog_repositories.hpp"
#include "src/repositories/hobby_repository.hpp"
#include "src/repositories/user_repository.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zv::add_offer {

inline constexpr std::string_view kAddOfferPage = "add-offer.html";

// "step1" to "step4", exactly, as 1 to 4.
std::optional<int> parse_step(std::string_view text);

// "/{lang}/add-offer.html", and that with "?step={name}".
std::string add_offer_page_url(std::string_view language_code);
std::string step_url(std::string_view page_url, std::string_view step_name);

// 422 with `message` as "text/plain; charset=utf-8" and "HX-Reswap: innerHTML", so that the
// line lands inside the page's error container and the container stays for the next one.
http::Response unprocessable_html_response(std::string message);

// 422 "error-session-expired-or-invalid"; deletes the session of a given non-empty id (a
// failure is logged and otherwise ignored) and clears the cookie.
boost::asio::awaitable<http::Response> session_expired_response(std::optional<std::string> session_id,
                                                                const localization::FluentTranslator& translator,
                                                                AddOfferSessionRepository& sessions);

// The step-3 answer: the picture step's form and its script, out of band.
std::string picture_step_fragment(const localization::FluentTranslator& translator, std::string_view page_url,
                                  double aspect_ratio);

// The fragments of the wizard pages that answer a successful step 1 (the describe step, with
// the session's stored description; it reads the post types) and step 2 (the location step).
struct StepFragments {
  std::function<boost::asio::awaitable<http::Response>(const localization::FluentTranslator&,
                                                       std::string_view page_url, const std::optional<DescribeStep>&)>
      describe_step;
  std::function<http::Response(const localization::FluentTranslator&, std::string_view page_url,
                               const std::optional<LocationStep>&)>
      location_step;
};

struct StepHandlerDeps {
  std::shared_ptr<const config::AppConfig> config;
  std::shared_ptr<AddOfferSessionRepository> sessions;
  std::shared_ptr<HobbyRepository> hobbies;
  std::shared_ptr<ListingRepository> listings;
  std::shared_ptr<PostTypeRepository> post_types;
  std::shared_ptr<CountryRepository> countries;
  std::shared_ptr<const GeocodingClient> geocoder;
  std::shared_ptr<repo::UserRepository> users;
  StepFragments fragments;
  // The picture and publication step; without one, "step4" is answered 400.
  http::Handler step4;
  // The record of published sessions: a first step under a published id starts a new one.
  std::shared_ptr<AddOfferSessionClaims> claims = nullptr;
};

// POST /{lang}/add-offer.html and the location variants. Needs the request's translator,
// OptionalUserClaims and HtmxRequestInfo; a missing one answers 500. Both fragments must be
// set (std::invalid_argument otherwise, at start-up).
http::Handler add_offer_step_post(StepHandlerDeps deps);

}  // namespace zv::add_offer
