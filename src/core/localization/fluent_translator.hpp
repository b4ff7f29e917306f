#pragma once
// Server-side texts in the visitor's language: one immutable translator per configured
// language, all sharing one lazily built set of message bundles (en, es, pt, ru, uk).

#include "lib/langid/langid.hpp"

#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

namespace zv::fluent {
class Bundle;
}

namespace zv::localization {

// The shared bundle of a shipped locale ("en", ... "uk"), built on first use; null for others.
const fluent::Bundle* message_bundle(std::string_view locale);

// A configured language code that is not a language identifier.
struct ParseError {
  langid::ParserError source;
  std::source_location location;

  // `ParseError { source: InvalidLanguage, location: Location { ... } }`.
  std::string debug() const;
};

class FluentTranslator;
using FluentTranslatorPtr = std::shared_ptr<const FluentTranslator>;

class FluentTranslator {
 public:
  FluentTranslator(std::string code, langid::LanguageIdentifier language)
      : code_(std::move(code)), language_(std::move(language)) {}

  // Parses the code; the error carries the caller's location.
  static std::expected<FluentTranslatorPtr, ParseError> create(
      std::string_view code, std::source_location location = std::source_location::current());

  // The code as configured ("pt") and its parsed identifier.
  const std::string& code() const { return code_; }
  const langid::LanguageIdentifier& language() const { return language_; }

  // The message in this language, else in English, else the key itself (logged as
  // "Missing translation for {}"). "id.attr" names an attribute. Never fails.
  std::string translate(std::string_view key) const;
  // Same, with arguments written "name:value,name:value"; a decimal value is a number
  // (plural forms select on it), anything else is text. Never fails.
  std::string translate_with_args(std::string_view key, std::string_view arguments) const;
  // "min-symbols" with the count: "minimum 5 symbols required".
  std::string translate_min_symbols(std::size_t count) const;

 private:
  std::string code_;
  langid::LanguageIdentifier language_;
};

}  // namespace zv::localization
