#include "src/server_functions/services.hpp"

#include "src/server_functions/page_services.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace zv::server_functions {

namespace {

[[noreturn]] void missing_context(std::source_location caller) {
  throw std::logic_error(fmt::format("{}:{}:{} expected context of type {} to be present", caller.file_name(),
                                     caller.line(), caller.column(), "common::contracts::services::Services"));
}

}  // namespace

const AppState& RenderContext::app_state(std::source_location caller) const {
  if (app_state_ == nullptr) missing_context(caller);
  return *app_state_;
}

const Services& RenderContext::services(std::source_location caller) const { return app_state(caller).services; }

AppState build_app_state(const ServerState& state, const config::AppConfig& config) {
  auto geo = std::make_shared<const GeoServiceImpl>(*state.geocoder);
  auto hobby = std::make_shared<const HobbyServiceImpl>(state.hobby_translation_repository, state.hobby_repository);
  auto auth = std::make_shared<const AuthServiceImpl>(config.clerk_config.public_key, state.user_repository);
  auto add_offer_session = std::make_shared<const AddOfferSessionServiceImpl>(
      state.add_offer_session_repository, state.hobby_repository, state.geocoder, state.country_repository,
      state.listing_repository, state.post_type_repository, state);
  auto describe = std::make_shared<const DescribeServiceImpl>(
      state.add_offer_session_repository, state.listing_repository, state.post_type_repository, state.tag_repository);
  return AppState{config.clerk_config.publishable_key,
                  Services{std::move(auth), std::move(geo), std::move(hobby), std::move(add_offer_session),
                           std::move(describe)},
                  config.add_offer_session_config.ttl_minutes};
}

}  // namespace zv::server_functions
