#pragma once
// Hobbies and their names per language. Page-side reads borrow a pooled connection each;
// the pipeline-side operations run on the caller's transaction so they see its own writes.

#include "src/db/pool.hpp"
#include "src/queries/rows.hpp"
#include "src/repositories/hobby_search_cache.hpp"
#include "src/repositories/repository_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zv {

using queries::HobbyRow;
using queries::HobbyTranslationKeyRow;
using queries::HobbyTranslationRow;
using repo::HobbyRepositoryError;
using repo::HobbyTranslationRepositoryError;

template <typename T>
using HobbyResult = repo::RepoResult<T, HobbyRepositoryError>;
template <typename T>
using HobbyTranslationResult = repo::RepoResult<T, HobbyTranslationRepositoryError>;

class HobbyRepository {
 public:
  explicit HobbyRepository(db::PoolPtr pool) : pool_(std::move(pool)) {}
  HobbyResult<std::optional<HobbyRow>> get_hobby_by_id(db::Uuid id) const;

 private:
  db::PoolPtr pool_;
};

// How the hobby prefix search answers.
struct HobbySearchOptions {
  // A prefix most names share would otherwise read and send thousands of names per keystroke.
  std::uint64_t max_names = config::HobbySearchConfig{}.max_names;
  // None: every prefix search reads the table, what tests that write and then search at once need.
  std::optional<HobbySearchCache::Options> cache;
  static HobbySearchOptions from_config(const config::AppConfig& config);
};

class HobbyTranslationRepository {
 public:
  explicit HobbyTranslationRepository(db::PoolPtr pool, HobbySearchOptions search = {});

  HobbyTranslationResult<std::optional<HobbyTranslationRow>> get_hobby_translation(db::Uuid hobby_id,
                                                                                   std::string language_code) const;
  // Names of that language beginning with the typed text, character for character ("%" and "_"
  // are matched as themselves), through the (language_code, name) prefix index. Case-sensitive;
  // the first `max_names` by name (byte order). With a search cache, an answer may be as old as
  // its time to live.
  HobbyTranslationResult<std::vector<HobbyTranslationKeyRow>> search_hobby_translations_by_prefix(
      std::string language_code, std::string typed) const;

  // Up to `limit` names of that language in random order. The wizard's popular hobbies read a
  // bounded sample through an index instead (sample_hobby_translations); this sorts the whole language.
  HobbyTranslationResult<std::vector<HobbyTranslationRow>> random_hobby_translations(std::string language_code,
                                                                                     std::int64_t limit) const;

  // Up to `size` names of the language: those from hobby id `from` on in id order and, when they
  // are fewer, the language's first ones before it, so any `from` gives min(size, all) names, each
  // once. Two ranges of an index, whatever the language holds.
  HobbyTranslationResult<std::vector<HobbyTranslationRow>> sample_hobby_translations(std::string language_code,
                                                                                     db::Uuid from,
                                                                                     std::size_t size) const;

  // On a connection the caller holds (a pooled one).
  static HobbyTranslationResult<std::optional<HobbyTranslationRow>> get_hobby_translation_with_client(
      db::QueryClient& client, db::Uuid hobby_id, std::string language_code);

  // Pipeline side, on the caller's transaction.
  static HobbyTranslationResult<bool> hobby_translation_exists(db::QueryClient& tx, db::Uuid hobby_id,
                                                               std::string language_code, std::string name);
  static HobbyTranslationResult<std::optional<HobbyTranslationKeyRow>> find_hobby_translation_by_name(
      db::QueryClient& tx, std::string name, std::string language_code);
  // A (name, language) pair that exists already changes nothing; the caller cannot tell.
  static HobbyTranslationResult<void> insert_hobby_translation(db::QueryClient& tx, db::Uuid hobby_id,
                                                               std::string language_code, std::string name,
                                                               std::int64_t usage_count);
  // Whether the name in that language now belongs to this hobby; never changes an existing row.
  static HobbyTranslationResult<bool> find_or_insert_hobby_translation(db::QueryClient& tx, db::Uuid hobby_id,
                                                                       std::string language_code, std::string name);
  static HobbyTranslationResult<void> increment_hobby_translation_usage(db::QueryClient& tx, db::Uuid hobby_id,
                                                                        std::string language_code, std::string name);

 private:
  HobbyTranslationResult<std::vector<HobbyTranslationKeyRow>> read_by_prefix(std::string language_code,
                                                                              std::string typed) const;

  db::PoolPtr pool_;
  std::int64_t max_names_;
  std::shared_ptr<HobbySearchCache> search_cache_;  // none: every search reads
};

}  // namespace zv
