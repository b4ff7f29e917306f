/*
 * Reads and writes hobbies and their translated names, with an optional cache in front of the
 * prefix search. The const methods borrow a pool connection for their reads, while the static ones
 * work on the caller's client, which lets an insert and the check after it share one transaction.
 * The constructor fixes the limit on names per prefix read and decides whether there is a cache. A
 * prefix search goes through the cache if there is one, and otherwise straight to the database.
 */
#include "src/repositories/hobby_repository.hpp"

#include "src/queries/queries.hpp"
#include "src/repositories/repository_support.hpp"

#include <algorithm>
#include <limits>

namespace zv {

using repo::borrow;
using repo::checked;
using HE = HobbyRepositoryError;
using TE = HobbyTranslationRepositoryError;

HobbyResult<std::optional<HobbyRow>> HobbyRepository::get_hobby_by_id(db::Uuid id) const {
  auto conn = co_await borrow<HE>(*pool_);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return checked<HE>(co_await queries::get_hobby_by_id(*conn, id).opt());
}

HobbySearchOptions HobbySearchOptions::from_config(const config::AppConfig& config) {
  return {config.hobby_search_config.max_names, HobbySearchCache::Options::from_config(config)};
}

// The limit is clamped before the cast because a larger unsigned value would turn negative as a
// signed one: 2^63 becomes 2^63 - 1. Without cache options the pointer stays null, which is what
// the prefix search tests.
HobbyTranslationRepository::HobbyTranslationRepository(db::PoolPtr pool, HobbySearchOptions search)
    : pool_(std::move(pool)),
      max_names_(static_cast<std::int64_t>(
          std::min<std::uint64_t>(search.max_names, std::numeric_limits<std::int64_t>::max()))),
      search_cache_(search.cache ? std::make_shared<HobbySearchCache>(std::move(*search.cache)) : nullptr) {}

HobbyTranslationResult<std::optional<HobbyTranslationRow>> HobbyTranslationRepository::get_hobby_translation(
    db::Uuid hobby_id, std::string language_code) const {
  auto conn = co_await borrow<TE>(*pool_);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  // Awaited here, not handed back as an awaitable, so that conn stays alive in this frame until
  // the callee has finished with its reference to it.
  co_return co_await get_hobby_translation_with_client(*conn, hobby_id, std::move(language_code));
}

HobbyTranslationResult<std::vector<HobbyTranslationRow>> HobbyTranslationRepository::random_hobby_translations(
    std::string language_code, std::int64_t limit) const {
  auto conn = co_await borrow<TE>(*pool_);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return checked<TE>(co_await queries::random_hobby_translations(*conn, language_code, limit).all());
}

// Treats the ids as a ring: it reads from `from` onwards and, if that gives too few rows,
// continues at the lowest id. With ids 1 to 5, from 4 and size 4, the first read gives 4 and 5,
// the second is limited to 2 and gives 1 and 2, and the result is 4, 5, 1, 2. A table with fewer
// rows than size gives a shorter result.
HobbyTranslationResult<std::vector<HobbyTranslationRow>> HobbyTranslationRepository::sample_hobby_translations(
    std::string language_code, db::Uuid from, std::size_t size) const {
  auto conn = co_await borrow<TE>(*pool_);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  const auto limit = static_cast<std::int64_t>(std::min<std::size_t>(size, std::numeric_limits<std::int64_t>::max()));
  auto rows = checked<TE>(co_await queries::hobby_translations_from_hobby_id(*conn, language_code, from, limit).all());
  // Returns on an error or when the first read was enough. Getting past this line means rows are
  // still wanted, so the limit of the second read is at least 1.
  if (!rows || std::ssize(*rows) >= limit) co_return rows;
  // Past the last id: go on from the first, up to `from`.
  auto before = checked<TE>(
      co_await queries::hobby_translations_from_hobby_id(*conn, language_code, db::Uuid{}, limit - std::ssize(*rows))
          .all());
  if (!before) co_return std::unexpected(std::move(before.error()));
  // Rows from `from` upwards came with the first read. Without this test a small table would
  // return them twice: with ids 1 to 5, from 4 and size 10, the second read may go up to 8 rows
  // and reach 4 and 5 again.
  for (auto& row : *before)
    if (row.hobby_id < from) rows->push_back(std::move(row));
  co_return rows;
}

HobbyTranslationResult<std::vector<HobbyTranslationKeyRow>>
HobbyTranslationRepository::search_hobby_translations_by_prefix(std::string language_code, std::string typed) const {
  if (!search_cache_) co_return co_await read_by_prefix(std::move(language_code), std::move(typed));
  // The loader captures this, so the repository must outlive any read the cache starts through it.
  // It receives references, but read_by_prefix takes its strings by value, so the coroutine works
  // on its own copies.
  co_return co_await search_cache_->search(
      std::move(language_code), std::move(typed),
      [this](const std::string& language, const std::string& text) { return read_by_prefix(language, text); });
}

// The uncached read, used directly or as the cache's loader. The name limit is applied in the
// statement, so it holds on both paths.
HobbyTranslationResult<std::vector<HobbyTranslationKeyRow>>
HobbyTranslationRepository::read_by_prefix(std::string language_code, std::string typed) const {
  auto conn = co_await borrow<TE>(*pool_);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  const auto pattern = queries::prefix_pattern(typed);
  co_return checked<TE>(
      co_await queries::search_hobby_translations_by_prefix(*conn, pattern, language_code, max_names_).all());
}

HobbyTranslationResult<std::optional<HobbyTranslationRow>> HobbyTranslationRepository::get_hobby_translation_with_client(
    db::QueryClient& client, db::Uuid hobby_id, std::string language_code) {
  co_return checked<TE>(co_await queries::get_hobby_translation_with_client(client, hobby_id, language_code).opt());
}

HobbyTranslationResult<bool> HobbyTranslationRepository::hobby_translation_exists(db::QueryClient& tx,
                                                                                  db::Uuid hobby_id,
                                                                                  std::string language_code,
                                                                                  std::string name) {
  // A negative answer is a row whose value is false, not a missing row, which is why this asks for
  // one row and not an optional one.
  auto row = checked<TE>(co_await queries::hobby_translation_exists(tx, hobby_id, language_code, name).one());
  if (!row) co_return std::unexpected(std::move(row.error()));
  co_return row->value;
}

HobbyTranslationResult<std::optional<HobbyTranslationKeyRow>>
HobbyTranslationRepository::find_hobby_translation_by_name(db::QueryClient& tx, std::string name,
                                                           std::string language_code) {
  co_return checked<TE>(co_await queries::find_hobby_translation_by_name(tx, name, language_code).opt());
}

HobbyTranslationResult<void> HobbyTranslationRepository::insert_hobby_translation(db::QueryClient& tx,
                                                                                  db::Uuid hobby_id,
                                                                                  std::string language_code,
                                                                                  std::string name,
                                                                                  std::int64_t usage_count) {
  co_return repo::done<TE>(co_await queries::insert_hobby_translation(tx, hobby_id, language_code, name, usage_count));
}

// Tells whether the name in that language belongs to hobby_id once the insert has run. False means
// that another hobby holds it or that no holder was found; neither is reported as an error, so the
// caller must check the value too.
HobbyTranslationResult<bool> HobbyTranslationRepository::find_or_insert_hobby_translation(db::QueryClient& tx,
                                                                                          db::Uuid hobby_id,
                                                                                          std::string language_code,
                                                                                          std::string name) {
  // A new translation starts with a usage count of 1. The strings are copied into the call, not
  // moved, because the lookup below needs them again.
  auto inserted = co_await insert_hobby_translation(tx, hobby_id, language_code, name, 1);
  if (!inserted) co_return std::unexpected(std::move(inserted.error()));
  // Has to follow the insert on the same client, so that a row just added in this transaction is
  // seen.
  auto holder = co_await find_hobby_translation_by_name(tx, name, language_code);
  if (!holder) co_return std::unexpected(std::move(holder.error()));
  co_return *holder && (*holder)->hobby_id == hobby_id;
}

HobbyTranslationResult<void> HobbyTranslationRepository::increment_hobby_translation_usage(db::QueryClient& tx,
                                                                                           db::Uuid hobby_id,
                                                                                           std::string language_code,
                                                                                           std::string name) {
  co_return repo::done<TE>(co_await queries::increment_hobby_translation_usage(tx, hobby_id, language_code, name));
}

}  // namespace zv
