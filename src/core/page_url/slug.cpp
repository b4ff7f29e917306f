#include "src/core/page_url/slug.hpp"

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zv::page_url {

namespace {

// Building a transliterator parses its rules; do it once and give each thread its own clone,
// since transliterators keep state while they run.
const icu::Transliterator& prototype() {
  static const std::unique_ptr<icu::Transliterator> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> t(icu::Transliterator::createInstance(
        "Any-Latin; Latin-ASCII; Lower", UTRANS_FORWARD, status));
    if (U_FAILURE(status) || !t) throw std::runtime_error("slug transliterator is not available");
    return t;
  }();
  return *instance;
}

const icu::Transliterator& transliterator() {
  thread_local const std::unique_ptr<icu::Transliterator> clone(prototype().clone());
  return *clone;
}

bool is_word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string transliterated_slug(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  transliterator().transliterate(unicode);
  std::string ascii;
  unicode.toUTF8String(ascii);

  std::string slug;
  bool pending_dash = false;
  for (char c : ascii) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!is_word_char(c)) {
      pending_dash = !slug.empty();
      continue;
    }
    if (pending_dash) slug.push_back('-');
    pending_dash = false;
    slug.push_back(c);
  }
  return slug;
}

}  // namespace

std::string slugify(std::string_view text) {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Transliteration costs far more than the page around it, and pages slug the same few
  // names (hobbies, places) over and over: each thread keeps the slugs it made, a bounded lot.
  constexpr std::size_t kKeptSlugs = 4096;
  thread_local std::unordered_map<std::string, std::string, Hash, std::equal_to<>> made;
  if (auto it = made.find(text); it != made.end()) return it->second;
  std::string slug = transliterated_slug(text);
  if (made.size() >= kKeptSlugs) made.clear();
  made.emplace(std::string(text), slug);
  return slug;
}

}  // namespace zv::page_url
