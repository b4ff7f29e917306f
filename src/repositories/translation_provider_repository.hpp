#pragma once
// Interface languages known to the database and the translation providers' codes for them.

#include "src/db/pool.hpp"
#include "src/queries/rows.hpp"
#include "src/repositories/repository_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

namespace zv {

using queries::LanguageRow;
using repo::TranslationProviderRepositoryError;

template <typename T>
using TranslationProviderResult = repo::RepoResult<T, TranslationProviderRepositoryError>;

class TranslationProviderRepository {
 public:
  explicit TranslationProviderRepository(db::PoolPtr pool) : pool_(std::move(pool)) {}

  TranslationProviderResult<std::optional<LanguageRow>> get_language_by_code(std::string code) const;
  // The provider's own code for a language, on a pooled connection.
  TranslationProviderResult<std::optional<std::string>> get_provider_language_code(std::string provider_id,
                                                                                   std::string language_code) const;
  // The same on the caller's transaction.
  static TranslationProviderResult<std::optional<std::string>> get_provider_language_code_with_client(
      db::QueryClient& client, std::string provider_id, std::string language_code);

 private:
  db::PoolPtr pool_;
};

}  // namespace zv
