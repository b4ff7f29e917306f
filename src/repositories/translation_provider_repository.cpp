/*
 * Looks up languages and provider language codes, each as one query that yields at most one row. A
 * result has three outcomes: an error, an empty optional when no row matches, or the value. The
 * pooled lookup of a provider code borrows a connection and hands it to the static variant, so
 * both share one query and one mapping of its result.
 */
#include "src/repositories/translation_provider_repository.hpp"

#include "src/queries/queries.hpp"
#include "src/repositories/repository_support.hpp"

namespace zv {

using E = TranslationProviderRepositoryError;
using repo::borrow;
using repo::checked;

TranslationProviderResult<std::optional<LanguageRow>> TranslationProviderRepository::get_language_by_code(
    std::string code) const {
  auto conn = co_await borrow<E>(*pool_);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return checked<E>(co_await queries::get_language_by_code(*conn, code).opt());
}

TranslationProviderResult<std::optional<std::string>> TranslationProviderRepository::get_provider_language_code(
    std::string provider_id, std::string language_code) const {
  auto conn = co_await borrow<E>(*pool_);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  // Awaiting here, instead of passing the awaitable on, keeps the borrowed connection in this
  // coroutine's frame until the query has finished.
  co_return co_await get_provider_language_code_with_client(*conn, std::move(provider_id), std::move(language_code));
}

TranslationProviderResult<std::optional<std::string>>
TranslationProviderRepository::get_provider_language_code_with_client(db::QueryClient& client,
                                                                      std::string provider_id,
                                                                      std::string language_code) {
  auto row = checked<E>(co_await queries::get_provider_language_code(client, provider_id, language_code).opt());
  if (!row) co_return std::unexpected(std::move(row.error()));
  // A missing row is a successful answer, kept apart from the database error returned above.
  if (!*row) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move((*row)->value));
}

}  // namespace zv
