#include "src/server_functions/services.hpp"

namespace zv::server_functions {

AppState build_app_state(const ServerState& state, const config::AppConfig& config) {
  auto geo = std::make_shared<const GeoService>(GeoService{*state.geocoder});
  auto hobby = std::make_shared<const HobbyService>(
      HobbyService{state.hobby_translation_repository, state.hobby_repository});
  auto auth = std::make_shared<const AuthService>(AuthService{config.clerk_config.public_key, state.user_repository});
  auto add_offer_session = std::make_shared<const AddOfferSessionService>(AddOfferSessionService{
      state.add_offer_session_repository, state.hobby_repository, state.geocoder, state.country_repository,
      state.listing_repository, state.post_type_repository, state});
  auto describe = std::make_shared<const DescribeService>(DescribeService{
      state.add_offer_session_repository, state.listing_repository, state.post_type_repository, state.tag_repository});
  return AppState{config.clerk_config.publishable_key,
                  Services{std::move(auth), std::move(geo), std::move(hobby), std::move(add_offer_session),
                           std::move(describe)},
                  config.add_offer_session_config.ttl_minutes};
}

}  // namespace zv::server_functions
