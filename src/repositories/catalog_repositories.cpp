/*
 * Wraps database statements for countries, post types, hobby tags and listings as coroutines that
 * give either a value or the repository's own error type. The const methods borrow a connection
 * from the pool, stop with the borrow error if that fails, and then run one statement on it. The
 * static database methods run on the client the caller passes, so several of them can share one
 * transaction. A lookup that finds no row succeeds with an empty optional. The coordinate check
 * alone touches no database.
 */
#include "src/repositories/catalog_repositories.hpp"

#include "src/repositories/repository_support.hpp"


#include <cmath>

namespace zv {

using repo::borrow;
using repo::checked;
using repo::done;

namespace {
// Keeps three outcomes apart: an error is passed on, no row becomes an empty optional inside a
// successful result, and a row gives up its text by move. The outer test must come first, because
// *row is only valid once row is known to hold a result.
template <typename E>
std::expected<std::optional<std::string>, E> text_of(std::expected<std::optional<queries::TextRow>, E> row) {
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*row)->value));
}
}  // namespace

// An unknown code is a successful empty result, so callers test twice: first for an error, then
// for a value.
repo::RepoResult<std::optional<std::string>, CountryRepositoryError> CountryRepository::get_country_by_code(
    std::string code) const {
  using E = CountryRepositoryError;
  // The error type is passed to borrow as well as to checked, so the caller sees one error type
  // whether the pool or the statement failed.
  auto conn = co_await borrow<E>(*pool_);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return text_of(checked<E>(co_await queries::get_country_by_code(*conn, code).opt()));
}

repo::RepoResult<void, CountryRepositoryError> CountryRepository::insert_country(std::string code) const {
  using E = CountryRepositoryError;
  auto conn = co_await borrow<E>(*pool_);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return done<E>(co_await queries::insert_country(*conn, code));
}

repo::RepoResult<std::optional<std::string>, PostTypeRepositoryError> PostTypeRepository::get_post_type_by_code(
    std::string code) const {
  using E = PostTypeRepositoryError;
  auto conn = co_await borrow<E>(*pool_);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return text_of(checked<E>(co_await queries::get_post_type_by_code(*conn, code).opt()));
}

repo::RepoResult<std::vector<PostTypeTranslationRow>, PostTypeRepositoryError>
PostTypeRepository::list_post_type_translations(std::string language_code) const {
  using E = PostTypeRepositoryError;
  auto conn = co_await borrow<E>(*pool_);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return checked<E>(co_await queries::list_post_type_translations(*conn, language_code).all());
}

repo::RepoResult<std::vector<UserHobbyTagRow>, UserHobbyTagRepositoryError>
UserHobbyTagRepository::search_user_hobby_tags_by_name(db::Uuid hobby_id, std::string language_code,
                                                       std::string fragment) const {
  using E = UserHobbyTagRepositoryError;
  auto conn = co_await borrow<E>(*pool_);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  // The fragment has to match literally, so the statement gets the pattern built from it and not
  // the typed text itself. The pattern is a local of the coroutine and therefore stays alive while
  // the query is awaited.
  const auto pattern = queries::contains_pattern(fragment);
  co_return checked<E>(co_await queries::search_user_hobby_tags_by_name(*conn, hobby_id, language_code, pattern).all());
}

// Runs inside the caller's transaction, so it also sees a tag that insert_user_hobby_tag added
// there and that is not committed yet.
repo::RepoResult<std::optional<UserHobbyTagRow>, UserHobbyTagRepositoryError> UserHobbyTagRepository::find_user_hobby_tag(
    db::QueryClient& tx, db::Uuid hobby_id, std::string language_code, std::string name) {
  co_return checked<UserHobbyTagRepositoryError>(
      co_await queries::find_user_hobby_tag(tx, hobby_id, language_code, name).opt());
}

// The caller chooses the id, so it can go on to link the new tag to a listing without reading the
// row back.
repo::RepoResult<void, UserHobbyTagRepositoryError> UserHobbyTagRepository::insert_user_hobby_tag(
    db::QueryClient& tx, db::Uuid id, db::Uuid hobby_id, std::string language_code, std::string name) {
  co_return done<UserHobbyTagRepositoryError>(
      co_await queries::insert_user_hobby_tag(tx, id, hobby_id, language_code, name));
}

repo::RepoResult<std::optional<UserHobbyTagRow>, UserHobbyTagRepositoryError>
UserHobbyTagRepository::get_user_hobby_tag_by_id(db::QueryClient& tx, db::Uuid id) {
  co_return checked<UserHobbyTagRepositoryError>(co_await queries::get_user_hobby_tag_by_id(tx, id).opt());
}

// Looks the tag up by id alone and compares the hobby afterwards. An unknown id and a tag of
// another hobby therefore give the same empty result, and the caller cannot tell them apart.
repo::RepoResult<std::optional<UserHobbyTagRow>, UserHobbyTagRepositoryError> UserHobbyTagRepository::existing_tag_for(
    db::QueryClient& tx, db::Uuid tag_id, db::Uuid hobby_id) {
  auto tag = co_await get_user_hobby_tag_by_id(tx, tag_id);
  // The order of the tests matters: tag must hold a result, and that result a row, before hobby_id
  // may be read. An error or a missing row skips this line and is returned unchanged below.
  if (tag && *tag && (*tag)->hobby_id != hobby_id) co_return std::nullopt;
  co_return tag;
}

repo::RepoResult<std::optional<ListingRow>, NonCommercialRepositoryError> ListingRepository::get_listing_by_id(
    db::Uuid id) const {
  using E = NonCommercialRepositoryError;
  auto conn = co_await borrow<E>(*pool_);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return checked<E>(co_await queries::get_listing_by_id(*conn, id).opt());
}

repo::RepoResult<std::vector<IdNameRow>, NonCommercialRepositoryError> ListingRepository::search_root_listings(
    db::Uuid user_id, std::string fragment) const {
  using E = NonCommercialRepositoryError;
  auto conn = co_await borrow<E>(*pool_);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  const auto pattern = queries::contains_pattern(fragment);
  co_return checked<E>(co_await queries::search_root_listings(*conn, user_id, pattern).all());
}

repo::RepoResult<void, NonCommercialRepositoryError> ListingRepository::insert_listing(db::QueryClient& tx,
                                                                                       NewListing listing) {
  co_return done<NonCommercialRepositoryError>(co_await queries::insert_listing(tx, listing));
}

repo::RepoResult<void, NonCommercialRepositoryError> ListingRepository::link_listing_tag(db::QueryClient& tx,
                                                                                         db::Uuid listing_id,
                                                                                         db::Uuid tag_id) {
  co_return done<NonCommercialRepositoryError>(co_await queries::link_listing_tag(tx, listing_id, tag_id));
}

// Taking the absolute value covers both signs with one comparison, and the limits themselves are
// allowed: latitude 90 with longitude -180 passes, while latitude 90.5 or longitude 180.1 fails. A
// comparison with NaN is false, so NaN does not reach the error branch. The location l is only
// carried into the error.
std::expected<void, NonCommercialRepositoryError> ListingRepository::check_coordinate_range(double latitude,
                                                                                           double longitude,
                                                                                           repo::Loc l) {
  // NaN passes here on purpose: the H3 library refuses it as H3ErrorInvalidLatLng.
  if (std::abs(latitude) > 90.0 || std::abs(longitude) > 180.0) {
    return std::unexpected(NonCommercialRepositoryError(repo::variant::H3ErrorInvalidCoordinateRange{l}));
  }
  return {};
}

}  // namespace zv
