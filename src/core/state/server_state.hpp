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
#include "src/core/config/app_config.hpp"
#include "src/core/localization/fluent_translator.hpp"
#include "src/db/pool.hpp"

namespace zv {

using ConfigHandle = std::shared_ptr<const config::AppConfig>;

struct LanguageSet {
  std::vector<std::string> codes;  // as configured, in order
  std::string default_code = "en";
  langid::LanguageIdentifier default_language;
  std::map<std::string, langid::LanguageIdentifier> by_code;
};

using TranslatorMap = std::unordered_map<std::string, localization::FluentTranslatorPtr>;

struct ServerState {
  ConfigHandle config;
  std::shared_ptr<const LanguageSet> languages;
  std::shared_ptr<const TranslatorMap> translators;
  db::PoolPtr pool;  // the first pool: every repository of this record
  bool flash_secure = false;
  std::array<std::uint8_t, 64> flash_key{};
};

// The language set and one translator per distinct code; the error is the parser's.
std::expected<LanguageSet, localization::ParseError> build_language_set(const std::vector<std::string>& codes);
std::expected<TranslatorMap, localization::ParseError> build_translators(const LanguageSet& languages);

}  // namespace zv
