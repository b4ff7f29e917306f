#pragma once
// Start-up check that every configured interface language has its `language` row and a code
// of the machine-translation provider, so that a gap stops the start instead of failing later
// inside a job. It only reads.

#include "src/core/config/app_config.hpp"
#include "src/core/error/app_error.hpp"
#include "src/db/pool.hpp"
#include "src/repositories/translation_provider_repository.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string_view>

namespace zv {

inline constexpr std::string_view kTranslationProviderId = "nlpcloud_nllb200";

// Logs at most one "TRANSLATION_PROVIDER_SYNC_ERROR" line, or the pool's error when no connection can be
// had; any gap or failure is an AppError.
boost::asio::awaitable<std::expected<void, AppError>> check_translation_providers(
    db::Pool& pool, const config::AppConfig& config, const TranslationProviderRepository& repository);

}  // namespace zv
