#include "src/app/provider_check/provider_check.hpp"

#include "lib/log/log.hpp"
#include "src/queries/queries.hpp"

namespace zv {

namespace {
constexpr std::string_view kTarget = "server::translation_provider_sync";
}

boost::asio::awaitable<std::expected<void, AppError>> check_translation_providers(
    db::Pool& pool, const config::AppConfig& config, const TranslationProviderRepository& repository) {
  const auto& languages = config.available_languages_config;
  {
    // One connection for every language row, taken even when no language is configured.
    auto conn = co_await pool.get();
    if (!conn) {
      // Otherwise an operator who started the server without its database sees only the bare
      // UnexpectedError. The settings name no password; libpq's reason never quotes one.
      const auto& s = pool.settings();
      log::error(kTarget, "Cannot reach the database {} at {}:{} as user {}: {}", s.db_name, s.host, s.port, s.user,
                 conn.error().display());
      co_return std::unexpected(AppError::unexpected());
    }
    for (const auto& code : languages) {
      auto row = co_await queries::get_language_by_code(*conn, code).opt();
      if (!row) co_return std::unexpected(AppError::unexpected());
      if (!*row) {
        log::error(kTarget, "TRANSLATION_PROVIDER_SYNC_ERROR missing_language_in_db language_code={}", code);
        co_return std::unexpected(AppError::unexpected());
      }
    }
  }
  for (const auto& code : languages) {
    auto provider_code = co_await repository.get_provider_language_code(std::string(kTranslationProviderId), code);
    if (!provider_code) co_return std::unexpected(AppError::repository(std::move(provider_code.error())));
    if (!*provider_code) {
      log::error(kTarget,
                 "TRANSLATION_PROVIDER_SYNC_ERROR missing_provider_language_mapping provider_id={} language_code={}",
                 kTranslationProviderId, code);
      co_return std::unexpected(AppError::unexpected());
    }
  }
  co_return std::expected<void, AppError>{};
}

}  // namespace zv
