#pragma once
// Countries and post types known to the system, the users' hobby tags, and published offers:
// the repositories behind the wizard's checks, its searches and the offer insert.

#include "src/db/pool.hpp"
#include "src/queries/queries.hpp"
#include "src/repositories/repository_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zv {

using queries::IdNameRow;
using queries::ListingRow;
using queries::NewListing;
using queries::PostTypeTranslationRow;
using queries::UserHobbyTagRow;
using repo::CountryRepositoryError;
using repo::NonCommercialRepositoryError;
using repo::PostTypeRepositoryError;
using repo::UserHobbyTagRepositoryError;

class CountryRepository {
 public:
  explicit CountryRepository(db::PoolPtr pool) : pool_(std::move(pool)) {}
  repo::RepoResult<std::optional<std::string>, CountryRepositoryError> get_country_by_code(std::string code) const;
  repo::RepoResult<void, CountryRepositoryError> insert_country(std::string code) const;

 private:
  db::PoolPtr pool_;
};

class PostTypeRepository {
 public:
  explicit PostTypeRepository(db::PoolPtr pool) : pool_(std::move(pool)) {}
  repo::RepoResult<std::optional<std::string>, PostTypeRepositoryError> get_post_type_by_code(std::string code) const;
  repo::RepoResult<std::vector<PostTypeTranslationRow>, PostTypeRepositoryError> list_post_type_translations(
      std::string language_code) const;

 private:
  db::PoolPtr pool_;
};

class UserHobbyTagRepository {
 public:
  explicit UserHobbyTagRepository(db::PoolPtr pool) : pool_(std::move(pool)) {}

  // Tags of a hobby and language whose name contains the fragment literally, in any letter case.
  repo::RepoResult<std::vector<UserHobbyTagRow>, UserHobbyTagRepositoryError> search_user_hobby_tags_by_name(
      db::Uuid hobby_id, std::string language_code, std::string fragment) const;

  // On the caller's transaction.
  static repo::RepoResult<std::optional<UserHobbyTagRow>, UserHobbyTagRepositoryError> find_user_hobby_tag(
      db::QueryClient& tx, db::Uuid hobby_id, std::string language_code, std::string name);
  static repo::RepoResult<void, UserHobbyTagRepositoryError> insert_user_hobby_tag(db::QueryClient& tx, db::Uuid id,
                                                                                   db::Uuid hobby_id,
                                                                                   std::string language_code,
                                                                                   std::string name);
  static repo::RepoResult<std::optional<UserHobbyTagRow>, UserHobbyTagRepositoryError> get_user_hobby_tag_by_id(
      db::QueryClient& tx, db::Uuid id);
  // An existing tag chosen for a new offer: the row when it is one of that hobby's tags, in
  // any language (the front end offers tags in the interface language); none otherwise.
  static repo::RepoResult<std::optional<UserHobbyTagRow>, UserHobbyTagRepositoryError> existing_tag_for(
      db::QueryClient& tx, db::Uuid tag_id, db::Uuid hobby_id);

 private:
  db::PoolPtr pool_;
};

class ListingRepository {
 public:
  explicit ListingRepository(db::PoolPtr pool) : pool_(std::move(pool)) {}

  repo::RepoResult<std::optional<ListingRow>, NonCommercialRepositoryError> get_listing_by_id(db::Uuid id) const;
  // The user's root offers whose title contains the fragment literally, newest first.
  repo::RepoResult<std::vector<IdNameRow>, NonCommercialRepositoryError> search_root_listings(
      db::Uuid user_id, std::string fragment) const;

  // On the caller's transaction; an existing id fails with the unique violation as DatabaseError.
  static repo::RepoResult<void, NonCommercialRepositoryError> insert_listing(db::QueryClient& tx, NewListing listing);
  static repo::RepoResult<void, NonCommercialRepositoryError> link_listing_tag(db::QueryClient& tx,
                                                                               db::Uuid listing_id, db::Uuid tag_id);

  // Latitude in [-90, 90] and longitude in [-180, 180] (H3ErrorInvalidCoordinateRange otherwise),
  // checked before the cells are computed.
  static std::expected<void, NonCommercialRepositoryError> check_coordinate_range(double latitude, double longitude,
                                                                                  repo::Loc l = repo::Loc::current());

 private:
  db::PoolPtr pool_;
};

}  // namespace zv
