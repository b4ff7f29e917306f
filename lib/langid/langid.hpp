#pragma once
// Unicode language identifiers (language, script, region, variants), as BCP 47 tags
// with "-" or "_" between subtags; letters are normalised to their canonical case.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zv::langid {

enum class ParserError : std::uint8_t { Unknown, InvalidLanguage, InvalidSubtag };

// "Unknown", "InvalidLanguage", "InvalidSubtag".
std::string_view parser_error_name(ParserError e);
// A sentence for people: "The given language subtag is invalid", ...
std::string_view parser_error_text(ParserError e);

struct LanguageIdentifier {
  std::string language;               // lower case; empty means "und" (no language)
  std::string script;                 // title case, empty when absent
  std::string region;                 // upper case or three digits, empty when absent
  std::vector<std::string> variants;  // lower case, sorted, without repeats

  bool has_language() const { return !language.empty(); }
  // Canonical text: "en", "sr-Latn-RS", "und".
  std::string to_string() const;
  bool operator==(const LanguageIdentifier&) const = default;
};

std::expected<LanguageIdentifier, ParserError> parse(std::string_view text);

}  // namespace zv::langid
