/*
 * Wires the page services onto the handles of an existing ServerState, so both work on the same
 * repositories, geocoder and object store. The exception is the translation repository, made here
 * on the shared pool because its caching differs.
 */
#include "src/app/state/app_state.hpp"

#include "src/server_functions/page_services.hpp"

#include <memory>
#include <utility>

namespace zv {

server_functions::AppState build_app_state(const ServerState& state, const config::AppConfig& config) {
  using namespace server_functions;
  // Takes the client itself, not the shared handle; the service's copy still uses the same HTTP
  // client underneath.
  auto geo = std::make_shared<const GeoServiceImpl>(*state.geocoder);
  // The search keeps its answers as it sends them; its repository reads every time.
  auto search = HobbySearchOptions::from_config(config);
  // Moves the cache settings out and leaves none behind, so answers are not cached twice. This has
  // to happen before the options are moved into the repository below.
  auto keep = std::exchange(search.cache, std::nullopt);
  auto hobby = std::make_shared<const HobbyServiceImpl>(
      std::make_shared<HobbyTranslationRepository>(state.pool, std::move(search)), state.hobby_repository,
      std::move(keep));
  auto auth = std::make_shared<const AuthServiceImpl>(config.clerk_config.public_key, state.user_repository);
  const add_offer::PublishContext publish = publish_context(state);
  auto add_offer_session = std::make_shared<const AddOfferSessionServiceImpl>(
      state.add_offer_session_repository, state.hobby_repository, state.geocoder, state.country_repository,
      state.listing_repository, state.post_type_repository, publish);
  auto describe = std::make_shared<const DescribeServiceImpl>(
      state.add_offer_session_repository, state.listing_repository, state.post_type_repository, state.tag_repository);
  return AppState{config.clerk_config.publishable_key,
                  Services{std::move(auth), std::move(geo), std::move(hobby), std::move(add_offer_session),
                           std::move(describe)},
                  config.add_offer_session_config.ttl_minutes};
}

}  // namespace zv
