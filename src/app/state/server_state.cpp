/*
 * Builds the long-lived objects of the server in dependency order: the geolocation file, languages
 * and translators, the geocoder, the pool, the repositories on that pool, the flash key and
 * finally the object store client. A step that fails ends the build, so a caller never receives a
 * half-filled state. Only a pool failure comes back as a value; the other checked failures are
 * thrown. The resulting record holds shared handles, which publish_context hands on to the
 * publishing code.
 */
#include "src/app/state/server_state.hpp"

#include <openssl/rand.h>

#include <stdexcept>

namespace zv {

// Stops at the first code that does not parse and returns that error, dropping what was collected
// so far.
std::expected<LanguageSet, localization::ParseError> build_language_set(const std::vector<std::string>& codes) {
  LanguageSet set;
  for (const auto& code : codes) {
    auto id = langid::parse(code);
    if (!id) return std::unexpected(localization::ParseError{id.error(), std::source_location::current()});
    // A repeated code leaves the first entry in place, while the list below keeps the repeat:
    // "en", "es", "es" gives three codes but two entries.
    set.by_code.emplace(code, std::move(*id));
    set.codes.push_back(code);
  }
  // The default is parsed on its own and not added to the map, so an empty configuration yields a
  // default language but no translator for it.
  set.default_language = *langid::parse(set.default_code);
  return set;
}

// Walks the map and not the configured list, so a repeated code costs one translator. The first
// failure ends the walk.
std::expected<TranslatorMap, localization::ParseError> build_translators(const LanguageSet& languages) {
  TranslatorMap map;
  for (const auto& [code, id] : languages.by_code) {
    auto t = localization::FluentTranslator::create(code);
    if (!t) return std::unexpected(t.error());
    map.emplace(code, std::move(*t));
  }
  return map;
}

std::expected<ServerState, AppError> build_server_state(const ConfigHandle& config, boost::asio::any_io_executor executor,
                                                        WriteBackQueue::Sender write_back) {
  ServerState state;
  state.config = config;

  auto locator = request_context::IpLocator::open(config->ip2loc_db_path);
  if (!locator) throw std::runtime_error(locator.error().display());
  state.ip2location = std::move(*locator);

  auto languages = build_language_set(config->available_languages_config);
  if (!languages) throw std::runtime_error(languages.error().debug());
  auto translators = build_translators(*languages);
  if (!translators) throw std::runtime_error(translators.error().debug());
  // The set is moved only now because the translators above were built from it. From here on both
  // are shared as const.
  state.languages = std::make_shared<const LanguageSet>(std::move(*languages));
  state.translators = std::make_shared<const TranslatorMap>(std::move(*translators));

  state.geocoder = std::make_shared<const add_offer::GeocodingClient>(config->mapsco_config);
  state.geocoder_alias = state.geocoder;

  auto pool = db::create_pool(executor, config->database_config,
                              config->environment_config != config::Environment::Dev);
  if (!pool) return std::unexpected(std::move(pool.error()));
  // Has to be set before the repositories below, which take their handle from it.
  state.pool = std::move(*pool);

  state.country_repository = std::make_shared<CountryRepository>(state.pool);
  state.listing_repository = std::make_shared<ListingRepository>(state.pool);
  state.post_type_repository = std::make_shared<PostTypeRepository>(state.pool);
  state.tag_repository = std::make_shared<UserHobbyTagRepository>(state.pool);
  state.user_repository = std::make_shared<repo::UserRepository>(state.pool);
  // Uses the cache settings as configured, unlike the repository that build_app_state makes for
  // the search service.
  state.hobby_translation_repository =
      std::make_shared<HobbyTranslationRepository>(state.pool, HobbySearchOptions::from_config(*config));
  state.translation_provider_repository = std::make_shared<TranslationProviderRepository>(state.pool);
  state.hobby_repository = std::make_shared<HobbyRepository>(state.pool);
  state.jobs_repository = std::make_shared<JobsRepository>(state.pool, config->job_queue_config);
  state.admin_session_repository =
      std::make_shared<repo::AdminSessionRepository>(state.pool, repo::admin_session_cache_options(*config));
  // Takes over the sender, so write_back must not be used after this line.
  state.add_offer_session_repository = std::make_shared<AddOfferSessionRepository>(
      AddOfferSessionRepository::Options::from_config(*config), state.pool, std::move(write_back));
  state.add_offer_session_claims = std::make_shared<AddOfferSessionClaims>(state.pool);
  state.rejection_repository = std::make_shared<RejectionRepository>(state.pool);

  // RAND_bytes reports success with exactly 1. The key is drawn anew in each build, so copies of
  // one state agree on it while a restarted process has a different one.
  if (RAND_bytes(state.flash_key.data(), static_cast<int>(state.flash_key.size())) != 1)
    throw std::runtime_error("the random source could not be initialised");
  state.flash_secure = config->flash_config.secure;

  const auto& store = config->s3_config;
  auto object_store = s3::Client::create(
      {.endpoint = store.endpoint,
       .region = store.region,
       .credentials = {.access_key_id = store.access_key_id, .secret_access_key = store.secret_access_key},
       .force_path_style = store.force_path_style},
      {});
  // The message carries the client's own error text; the credentials are not added to it.
  if (!object_store) throw std::runtime_error("create object store client: " + object_store.error().display());
  state.object_store = std::make_shared<const s3::Client>(std::move(*object_store));
  return state;
}

// Copies the handles, so the context shares ownership and keeps these objects alive even if the
// state goes first.
add_offer::PublishContext publish_context(const ServerState& state) {
  return {.sessions = state.add_offer_session_repository,
          .object_store = state.object_store,
          .config = state.config,
          .jobs = state.jobs_repository,
          .claims = state.add_offer_session_claims};
}

}  // namespace zv
