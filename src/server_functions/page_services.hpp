#pragma once
// The page services as the server runs them, over the repositories, the sign-in key and the
// geocoding client that start-up hands them.

#include "src/add_offer/geocoding_client.hpp"
#include "src/add_offer/publish.hpp"
#include "src/repositories/add_offer_session_repository.hpp"
#include "src/repositories/catalog_repositories.hpp"
#include "src/repositories/hobby_repository.hpp"
#include "src/repositories/user_repository.hpp"
#include "src/server_functions/services.hpp"

#include <memory>
#include <string>

namespace zv::server_functions {

class AuthServiceImpl final : public AuthService {
 public:
  AuthServiceImpl(std::string public_key, std::shared_ptr<repo::UserRepository> user_repository)
      : public_key(std::move(public_key)), user_repository(std::move(user_repository)) {}
  ServiceResult<std::optional<auth::User>> get_user(const RenderContext& context) const override;

  std::string public_key;  // the sign-in key text as loaded
  std::shared_ptr<repo::UserRepository> user_repository;
};

class GeoServiceImpl final : public GeoService {
 public:
  explicit GeoServiceImpl(add_offer::GeocodingClient geocoder) : geocoder(std::move(geocoder)) {}
  ServiceResult<std::vector<ResolvedLocation>> search(std::string lang, std::string query) const override;
  ServiceResult<ResolvedLocation> reverse(std::string lang, double lat, double lng) const override;

  add_offer::GeocodingClient geocoder;  // a copy: the texts copied, the HTTP client shared
};

class HobbyServiceImpl final : public HobbyService {
 public:
  // With `keep`, the search keeps its answers itself, as made (JSON included), within the search
  // cache's bounds; the repository should then keep none of its own, or an answer could be kept
  // twice as long.
  HobbyServiceImpl(std::shared_ptr<HobbyTranslationRepository> hobby_translation_repository,
                   std::shared_ptr<HobbyRepository> hobby_repository,
                   std::optional<HobbySearchCache::Options> keep = std::nullopt);
  ServiceResult<HobbyMatches> search(std::string lang, std::string query) const override;
  ServiceResult<bool> exists(std::string id) const override;
  ServiceResult<std::optional<Hobby>> get(std::string lang, std::string id) const override;

  std::shared_ptr<HobbyTranslationRepository> hobby_translation_repository;
  std::shared_ptr<HobbyRepository> hobby_repository;

 private:
  using KeptAnswers = TtlCache<HobbySearchCache::Key, HobbyMatches, HobbySearchCache::KeyHash>;
  std::shared_ptr<KeptAnswers> kept_;  // none: every search reads
};

class AddOfferSessionServiceImpl final : public AddOfferSessionService {
 public:
  AddOfferSessionServiceImpl(std::shared_ptr<AddOfferSessionRepository> add_offer_session_repository,
                             std::shared_ptr<HobbyRepository> hobby_repository,
                             std::shared_ptr<const add_offer::GeocodingClient> geocoder,
                             std::shared_ptr<CountryRepository> country_repository,
                             std::shared_ptr<ListingRepository> listing_repository,
                             std::shared_ptr<PostTypeRepository> post_type_repository, add_offer::PublishContext publish)
      : add_offer_session_repository(std::move(add_offer_session_repository)),
        hobby_repository(std::move(hobby_repository)),
        geocoder(std::move(geocoder)),
        country_repository(std::move(country_repository)),
        listing_repository(std::move(listing_repository)),
        post_type_repository(std::move(post_type_repository)),
        publish(std::move(publish)) {}
  ServiceResult<SubmitOutcome> submit(const RenderContext& context, std::optional<std::string> image,
                                      std::optional<std::string> session_id) const override;
  ServiceResult<std::string> update(const RenderContext& context, UpdateCommand command,
                                    std::optional<std::string> session_id) const override;
  ServiceResult<std::optional<WizardSession>> get(const RenderContext& context,
                                                  std::optional<std::string> asked) const override;

  std::shared_ptr<AddOfferSessionRepository> add_offer_session_repository;
  std::shared_ptr<HobbyRepository> hobby_repository;
  std::shared_ptr<const add_offer::GeocodingClient> geocoder;
  std::shared_ptr<CountryRepository> country_repository;
  std::shared_ptr<ListingRepository> listing_repository;
  std::shared_ptr<PostTypeRepository> post_type_repository;
  add_offer::PublishContext publish;  // what a submission stores and queues through

 private:
  // The session as published under the id, if it was.
  ServiceResult<std::optional<PublishedRecord>> published(std::string id) const;
  // The record as `get` answers it: to its author only.
  ServiceResult<std::optional<WizardSession>> shown_published(const RenderContext& context, PublishedRecord record) const;
  // The id the page's answer goes under: the cookie's when the page names none or the same.
  // Another is answered only when it was published (`cookies` false), else refused.
  struct Target {
    std::string id;
    bool cookies = true;
  };
  ServiceResult<Target> target(const RenderContext& context, std::optional<std::string> asked) const;
};

class DescribeServiceImpl final : public DescribeService {
 public:
  DescribeServiceImpl(std::shared_ptr<AddOfferSessionRepository> add_offer_session_repository,
                      std::shared_ptr<ListingRepository> listing_repository,
                      std::shared_ptr<PostTypeRepository> post_type_repository,
                      std::shared_ptr<UserHobbyTagRepository> tag_repository)
      : add_offer_session_repository(std::move(add_offer_session_repository)),
        listing_repository(std::move(listing_repository)),
        post_type_repository(std::move(post_type_repository)),
        tag_repository(std::move(tag_repository)) {}
  ServiceResult<std::vector<RootListingSummary>> search_parent_listings(const RenderContext& context,
                                                                        std::string title_fragment) const override;
  ServiceResult<std::vector<UserHobbyTagSummary>> search_user_hobby_tags(
      const RenderContext& context, std::string name_fragment, std::string language_code,
      std::optional<std::string> session_id) const override;
  ServiceResult<std::vector<PostTypeSummary>> post_types(std::string language_code) const override;

  std::shared_ptr<AddOfferSessionRepository> add_offer_session_repository;
  std::shared_ptr<ListingRepository> listing_repository;
  std::shared_ptr<PostTypeRepository> post_type_repository;
  std::shared_ptr<UserHobbyTagRepository> tag_repository;
};

}  // namespace zv::server_functions
