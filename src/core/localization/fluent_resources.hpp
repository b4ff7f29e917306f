#pragma once
// The fifteen Fluent message files (locales/<locale>/<kind>.ftl), embedded at build time.

#include <cstdint>
#include <span>
#include <string_view>

namespace zv::localization {

// main: the shell and page texts; home: the home-page greeting; offer: the wizard's texts.
enum class ResourceKind : std::uint8_t { Main, Home, Offer };

struct FluentResourceText {
  std::string_view locale;  // "en", "es", "pt", "ru", "uk"
  ResourceKind kind;
  std::string_view text;  // UTF-8 FTL
};

// By locale in the order en, es, pt, ru, uk; within a locale main, home, offer.
std::span<const FluentResourceText> fluent_resources();

// The text of one file; empty when there is none.
std::string_view fluent_resource(std::string_view locale, ResourceKind kind);

}  // namespace zv::localization
