/*
 * Splits a language identifier into subtags, checks each by length and character class, and stores
 * it in a uniform letter case. parse takes the language first, then script, region and variants in
 * that order, and to_string joins the stored parts with `-`. For example, `EN_latn-us` is written
 * back as `en-Latn-US`.
 */
#include "lib/langid/langid.hpp"

#include <algorithm>

namespace zv::langid {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool all_of(std::string_view s, bool (*pred)(char)) { return std::all_of(s.begin(), s.end(), pred); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Four letters are left out because that length belongs to a script.
bool is_language(std::string_view s) {
  return ((s.size() >= 2 && s.size() <= 3) || (s.size() >= 5 && s.size() <= 8)) && all_of(s, is_alpha);
}
bool is_script(std::string_view s) { return s.size() == 4 && all_of(s, is_alpha); }
bool is_region(std::string_view s) {
  return (s.size() == 2 && all_of(s, is_alpha)) || (s.size() == 3 && all_of(s, is_digit));
}
// A four-character variant must start with a digit, as in `1996`, which keeps it apart from a
// script.
bool is_variant(std::string_view s) {
  return (s.size() >= 5 && s.size() <= 8 && all_of(s, is_alnum)) ||
         (s.size() == 4 && is_digit(s[0]) && all_of(s, is_alnum));
}

}  // namespace

std::string_view parser_error_name(ParserError e) {
  switch (e) {
    case ParserError::InvalidLanguage: return "InvalidLanguage";
    case ParserError::InvalidSubtag: return "InvalidSubtag";
    case ParserError::Unknown: break;
  }
  return "Unknown";
}

std::string_view parser_error_text(ParserError e) {
  switch (e) {
    case ParserError::InvalidLanguage: return "The given language subtag is invalid";
    case ParserError::InvalidSubtag: return "The given subtag is invalid";
    case ParserError::Unknown: break;
  }
  return "The given language identifier could not be parsed";
}

std::string LanguageIdentifier::to_string() const {
  std::string out = language.empty() ? std::string("und") : language;
  for (const std::string* part : {&script, &region}) {
    if (!part->empty()) {
      out += '-';
      out += *part;
    }
  }
  for (const auto& v : variants) {
    out += '-';
    out += v;
  }
  return out;
}

std::expected<LanguageIdentifier, ParserError> parse(std::string_view text) {
  std::vector<std::string_view> subtags;
  std::size_t start = 0;
  // Runs one step past the end to store the last subtag, so there is at least one even for empty
  // text. That empty subtag then fails as a language, and the empty one in `en--US` fails as a
  // subtag.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '-' || text[i] == '_') {
      subtags.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }

  LanguageIdentifier id;
  if (!is_language(subtags[0])) return std::unexpected(ParserError::InvalidLanguage);
  id.language = lowered(subtags[0]);
  // An empty language stands for `und`, and to_string turns it back.
  if (id.language == "und") id.language.clear();

  // Script, region and variants each may appear once, in this order.
  int stage = 0;
  // The stage only rises, which closes the earlier kinds: in `en-1996-US` the variant sets it to
  // 3, so `US` is no longer tried as a region and fails. Variants have no stage check and may
  // follow one another.
  for (std::size_t i = 1; i < subtags.size(); ++i) {
    std::string_view s = subtags[i];
    if (stage < 1 && is_script(s)) {
      id.script = lowered(s);
      id.script[0] = upper(id.script[0]);
      stage = 1;
    } else if (stage < 2 && is_region(s)) {
      id.region.reserve(s.size());
      for (char c : s) id.region += upper(c);
      stage = 2;
    } else if (is_variant(s)) {
      id.variants.push_back(lowered(s));
      stage = 3;
    } else {
      return std::unexpected(ParserError::InvalidSubtag);
    }
  }
  // unique removes only neighbouring repeats, so sorting must come first. It also makes the order
  // of variants in the input irrelevant.
  std::sort(id.variants.begin(), id.variants.end());
  id.variants.erase(std::unique(id.variants.begin(), id.variants.end()), id.variants.end());
  return id;
}

}  // namespace zv::langid
