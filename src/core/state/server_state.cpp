/*
 * Turns the configured language codes into the shared lookup tables: parsed identifiers first,
 * then a translator for each, stopping at the first error.
 */
#include "src/core/state/server_state.hpp"

namespace zv {

std::expected<LanguageSet, localization::ParseError> build_language_set(const std::vector<std::string>& codes) {
  LanguageSet set;
  for (const auto& code : codes) {
    auto id = langid::parse(code);
    if (!id) return std::unexpected(localization::ParseError{id.error(), std::source_location::current()});
    // For a repeated code the map keeps one entry while codes keeps both, so "en", "en" yields one
    // translator.
    set.by_code.emplace(code, std::move(*id));
    set.codes.push_back(code);
  }
  set.default_language = *langid::parse(set.default_code);
  return set;
}

std::expected<TranslatorMap, localization::ParseError> build_translators(const LanguageSet& languages) {
  TranslatorMap map;
  for (const auto& [code, id] : languages.by_code) {
    auto t = localization::FluentTranslator::create(code);
    if (!t) return std::unexpected(t.error());
    map.emplace(code, std::move(*t));
  }
  return map;
}

}  // namespace zv
