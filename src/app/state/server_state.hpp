#pragma once
// The router state of "Server": every long-lived shared object, built once before the first
// request and never replaced. Copying the record only adds an owner to each shared handle.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/langid/langid.hpp"
#include "lib/s3/client.hpp"
#include "src/add_offer/geocoding_client.hpp"
#include "src/core/config/app_config.hpp"
#include "src/core/localization/fluent_translator.hpp"
#include "src/core/request_context/layers.hpp"
#include "src/db/pool.hpp"
#include "src/add_offer/publish.hpp"
#include "src/repositories/add_offer_session_claims.hpp"
#include "src/repositories/add_offer_session_repository.hpp"
#include "src/repositories/admin_session_repository.hpp"
#include "src/repositories/catalog_repositories.hpp"
#include "src/repositories/hobby_repository.hpp"
#include "src/repositories/jobs_repository.hpp"
#include "src/repositories/moderation_failed_repository.hpp"
#include "src/repositories/translation_provider_repository.hpp"
#include "src/repositories/user_repository.hpp"

namespace zv {

using ConfigHandle = std::shared_ptr<const config::AppConfig>;

struct LanguageSet {
  std::vector<std::string> codes;  // as configured, in order
  std::string default_code = "en";
  langid::LanguageIdentifier default_language;
  std::map<std::string, langid::LanguageIdentifier> by_code;
};

using request_context::TranslatorMap;

struct ServerState {
  ConfigHandle config;
  std::shared_ptr<const LanguageSet> languages;
  std::shared_ptr<const TranslatorMap> translators;
  std::shared_ptr<request_context::IpLocator> ip2location;
  std::shared_ptr<const add_offer::GeocodingClient> geocoder;
  std::shared_ptr<const add_offer::GeocodingClient> geocoder_alias;  // the same client as `geocoder`
  db::PoolPtr pool;  // the first pool: every repository of this record
  std::shared_ptr<ListingRepository> listing_repository;
  std::shared_ptr<PostTypeRepository> post_type_repository;
  std::shared_ptr<UserHobbyTagRepository> tag_repository;
  std::shared_ptr<CountryRepository> country_repository;
  std::shared_ptr<repo::UserRepository> user_repository;
  std::shared_ptr<HobbyTranslationRepository> hobby_translation_repository;
  std::shared_ptr<TranslationProviderRepository> translation_provider_repository;
  std::shared_ptr<repo::AdminSessionRepository> admin_session_repository;
  std::shared_ptr<AddOfferSessionRepository> add_offer_session_repository;
  std::shared_ptr<AddOfferSessionClaims> add_offer_session_claims;
  std::shared_ptr<HobbyRepository> hobby_repository;
  std::shared_ptr<JobsRepository> jobs_repository;
  std::shared_ptr<const s3::Client> object_store;
  std::shared_ptr<RejectionRepository> rejection_repository;
  bool flash_secure = false;
  std::array<std::uint8_t, 64> flash_key{};
};

// What both front doors publish through: the state's sessions, claims, object store and jobs.
add_offer::PublishContext publish_context(const ServerState& state);

// The language set and one translator per distinct code; the error is the parser's.
std::expected<LanguageSet, localization::ParseError> build_language_set(const std::vector<std::string>& codes);
std::expected<TranslatorMap, localization::ParseError> build_translators(const LanguageSet& languages);

// Failures other than the first pool's stop the process (thrown as the start-up's fatal error).
std::expected<ServerState, AppError> build_server_state(const ConfigHandle& config, boost::asio::any_io_executor executor,
                                                        WriteBackQueue::Sender write_back);

}  // namespace zv
