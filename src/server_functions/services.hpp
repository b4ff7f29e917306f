#pragma once
// The render context of "App server": the page services every rendered page and server
// function reads, and the application state around them. Built once at start-up from the
// router state of "Server"; copies share every service.

#include "src/add_offer/geocoding_client.hpp"
#include "src/core/config/app_config.hpp"
#include "src/core/state/server_state.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace zv::server_functions {

struct AuthService {
  std::string public_key;  // the sign-in key text as loaded
  std::shared_ptr<repo::UserRepository> user_repository;
};

struct GeoService {
  add_offer::GeocodingClient geocoder;  // a copy: the texts copied, the HTTP client shared
};

struct HobbyService {
  std::shared_ptr<HobbyTranslationRepository> hobby_translation_repository;
  std::shared_ptr<HobbyRepository> hobby_repository;
};

struct AddOfferSessionService {
  std::shared_ptr<AddOfferSessionRepository> add_offer_session_repository;
  std::shared_ptr<HobbyRepository> hobby_repository;
  std::shared_ptr<const add_offer::GeocodingClient> geocoder;
  std::shared_ptr<CountryRepository> country_repository;
  std::shared_ptr<ListingRepository> listing_repository;
  std::shared_ptr<PostTypeRepository> post_type_repository;
  ServerState server_state;
};

struct DescribeService {
  std::shared_ptr<AddOfferSessionRepository> add_offer_session_repository;
  std::shared_ptr<ListingRepository> listing_repository;
  std::shared_ptr<PostTypeRepository> post_type_repository;
  std::shared_ptr<UserHobbyTagRepository> tag_repository;
};

struct Services {
  std::shared_ptr<const AuthService> auth;
  std::shared_ptr<const GeoService> geo;
  std::shared_ptr<const HobbyService> hobby;
  std::shared_ptr<const AddOfferSessionService> add_offer_session;
  std::shared_ptr<const DescribeService> describe;
};

struct AppState {
  std::string publishable_key;
  Services services;
  std::uint32_t ttl_minutes = 0;  // the wizard session's lifetime
};

// Cannot fail: every part already exists in the router state.
AppState build_app_state(const ServerState& state, const config::AppConfig& config);

}  // namespace zv::server_functions
