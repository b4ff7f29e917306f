/*
 * Chooses the interface language of a request and looks up texts in it. detect_language turns each
 * candidate tag into a table row through match_language; the first hit ends the search, and the
 * first table row answers when nothing matches. The rows handed out point into one constant table,
 * so they stay valid for the life of the program and no caller owns them. translate_message takes
 * such a row and asks its message bundle, then that of the default row.
 */
#include "src/front/i18n.hpp"

#include "lib/fluent/bundle.hpp"
#include "lib/langid/langid.hpp"
#include "lib/utf8/utf8.hpp"
#include "src/core/localization/fluent_translator.hpp"
#include "src/core/request_context/language.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>

namespace zv::front {
namespace {

// Row order matters: row 0 is the default, and a tag without a language, such as "und", takes the
// first row in the range pass of match_language. The size 5 is repeated in parsed_ids, so both
// change together.
constexpr std::array<InterfaceLanguage, 5> kLanguages{{
    {"en", "English", "ltr"},
    {"es", "Español", "ltr"},
    {"pt", "Português", "ltr"},
    {"ru", "Русский", "ltr"},
    {"uk", "Українська", "ltr"},
}};

// The table's ids parsed once, for the exact and the range pass.
const std::array<langid::LanguageIdentifier, 5>& parsed_ids() {
  static const auto ids = [] {
    std::array<langid::LanguageIdentifier, 5> out;
    // The result is dereferenced unchecked, so each id in the table must be one that langid::parse
    // accepts.
    for (std::size_t i = 0; i < kLanguages.size(); ++i) out[i] = *langid::parse(kLanguages[i].id);
    return out;
  }();
  return ids;
}

std::string_view trim_ascii_left(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
                        s.front() == '\f' || s.front() == '\v'))
    s.remove_prefix(1);
  return s;
}

// A float key under the IEEE 754 total order.
std::int32_t total_order_key(float f) {
  auto bits = std::bit_cast<std::int32_t>(f);
  // The shift yields 0 for a clear sign bit and all ones for a set one, so the mask is 0 or
  // 0x7fffffff. Positive floats keep their bits; negative ones have all but the sign flipped,
  // which reverses their order: -0.0 becomes -1, just below +0.0 at 0. NaN gets a fixed place too,
  // which plain float comparison could not give the sort.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

std::optional<float> parse_weight(std::string_view text) {
  float value = 0;
  // One optional sign, as a float literal has it; "nan(...)" forms are not literals either.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // Without this check "+-1" would lose its plus and parse as -1.
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.find('(') != std::string_view::npos) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A partly read text such as "0.5x" fails here, as do empty text and a value out of float range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

const InterfaceLanguage* language_from_cookie(std::string_view cookie) {
  if (!request_context::is_visible_ascii(cookie)) return nullptr;
  std::size_t start = 0;
  while (start <= cookie.size()) {
    auto end = cookie.find(';', start);
    auto item = cookie.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The first item that merely begins with "lang" decides, so "language=ru" counts and a later
    // "lang=es" is not looked at.
    if (trim_ascii_left(item).starts_with("lang")) {
      auto eq = item.find('=');
      if (eq == std::string_view::npos) return nullptr;
      auto value = item.substr(eq + 1);
      // A second "=" ends the value: "lang=es=x" gives "es".
      value = value.substr(0, value.find('='));
      return match_language(trim_ascii_left(value));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return nullptr;
}

}  // namespace

std::span<const InterfaceLanguage> interface_languages() { return kLanguages; }
const InterfaceLanguage& default_language() { return kLanguages.front(); }

// The exact pass covers the whole table before the range pass starts, so a looser hit on an early
// row cannot hide an exact one further down. "pt-BR" equals no row and then matches pt by its
// language.
const InterfaceLanguage* match_language(std::string_view tag) {
  auto parsed = langid::parse(tag);
  if (!parsed) return nullptr;
  const auto& ids = parsed_ids();
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (ids[i] == *parsed) return &kLanguages[i];
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (ids[i].language == parsed->language || !ids[i].has_language() || !parsed->has_language()) return &kLanguages[i];
  return nullptr;
}

std::vector<std::string> parse_accept_language(std::string_view value) {
  struct Entry {
    std::string tag;
    float weight;
  };
  std::vector<Entry> entries;
  std::size_t start = 0;
  while (start <= value.size()) {
    auto end = value.find(',', start);
    auto piece = utf8::trim_white_space(value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    std::size_t part_start = 0;
    bool first = true;
    Entry entry{{}, 1.0f};
    while (part_start <= piece.size()) {
      auto part_end = piece.find(';', part_start);
      auto part = utf8::trim_white_space(
          piece.substr(part_start, part_end == std::string_view::npos ? std::string_view::npos : part_end - part_start));
      if (first) {
        entry.tag = std::string(part);
        first = false;
      } else if (part.starts_with("q=")) {
        // Each further q overwrites the one before, and an unreadable one sets 1:
        // "uk;q=0.2;q=0.05" ends with 0.05.
        entry.weight = parse_weight(part.substr(2)).value_or(1.0f);
      }
      if (part_end == std::string_view::npos) break;
      part_start = part_end + 1;
    }
    if (!entry.tag.empty()) entries.push_back(std::move(entry));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return total_order_key(a.weight) > total_order_key(b.weight); });
  std::vector<std::string> tags;
  tags.reserve(entries.size());
  for (auto& e : entries) tags.push_back(std::move(e.tag));
  return tags;
}

std::optional<std::string_view> path_language_segment(std::string_view path) {
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto rest = path.substr(slash + 1);
  return rest.substr(0, rest.find('/'));
}

// Stricter than match_language, which also takes "EN" and "en-US".
bool is_supported_language(std::string_view segment) {
  return std::any_of(kLanguages.begin(), kLanguages.end(), [&](const auto& l) { return l.id == segment; });
}

const InterfaceLanguage& detect_language(const http::Request& request) {
  // A segment that matches no row, such as "de", does not end the search; the cookie is tried
  // next.
  if (auto segment = path_language_segment(request.path()))
    if (auto found = match_language(*segment)) return *found;
  if (auto cookie = request.header(http::Field::cookie))
    if (auto found = language_from_cookie(*cookie)) return *found;
  if (auto accept = request.header(http::Field::accept_language); accept && request_context::is_visible_ascii(*accept)) {
    for (const auto& tag : parse_accept_language(*accept))
      if (auto found = match_language(tag)) return *found;
  }
  return default_language();
}

std::string translate_message(const InterfaceLanguage& language, std::string_view key, const MessageArgs& args) {
  fluent::FluentArgs fluent_args;
  for (const auto& [name, value] : args) {
    // Decimal text goes in as a number so that a Fluent message can select plural forms by it;
    // other text stays a string.
    if (auto number = fluent::parse_decimal(value)) fluent_args.set(name, *number);
    else fluent_args.set(name, value);
  }
  auto lookup = [&](std::string_view locale) -> std::optional<std::string> {
    const fluent::Bundle* bundle = localization::message_bundle(locale);
    const fluent::Message* message = bundle ? bundle->get_message(key) : nullptr;
    // A message without a value of its own counts as a miss and lets the fallback run.
    if (!message || !message->value) return std::nullopt;
    std::vector<fluent::FormatError> errors;
    return bundle->format_pattern(*message->value, args.empty() ? nullptr : &fluent_args, errors);
  };
  if (auto text = lookup(language.id)) return std::move(*text);
  if (language.id != default_language().id)
    if (auto text = lookup(default_language().id)) return std::move(*text);
  return fmt::format("Unknown localization {}", key);
}

}  // namespace zv::front
