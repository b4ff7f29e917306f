#include "src/core/localization/fluent_translator.hpp"

#include "lib/error/error.hpp"
#include "lib/fluent/bundle.hpp"
#include "lib/fluent/negotiate.hpp"
#include "lib/fluent/parser.hpp"
#include "lib/log/log.hpp"
#include "src/core/localization/fluent_resources.hpp"

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

namespace zv::localization {
namespace {

constexpr std::string_view kTarget = "server::localization";

using langid::LanguageIdentifier;

[[noreturn]] void defective_build(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// One bundle per shipped locale, built on the first translation and read-only afterwards.
struct MessageLoader {
  LanguageIdentifier fallback;
  std::vector<LanguageIdentifier> locales;
  std::vector<std::unique_ptr<fluent::Bundle>> bundles;  // parallel to `locales`

  const fluent::Bundle* bundle(const LanguageIdentifier& id) const {
    for (std::size_t i = 0; i < locales.size(); ++i)
      if (locales[i] == id) return bundles[i].get();
    return nullptr;
  }
};

MessageLoader build_loader() {
  using K = ResourceKind;
  struct Layout {
    std::string_view locale;
    std::array<ResourceKind, 3> order;
  };
  // Any order gives the same messages, since an id may not repeat within a locale.
  const Layout layouts[] = {{"en", {K::Offer, K::Home, K::Main}},
                            {"es", {K::Offer, K::Main, K::Home}},
                            {"pt", {K::Offer, K::Home, K::Main}},
                            {"ru", {K::Offer, K::Home, K::Main}},
                            {"uk", {K::Offer, K::Home, K::Main}}};
  MessageLoader loader;
  auto fallback = langid::parse("en");
  if (!fallback) defective_build("invalid fallback language");
  loader.fallback = *fallback;
  for (const auto& layout : layouts) {
    auto id = langid::parse(layout.locale);
    if (!id) defective_build(fmt::format("invalid locale {}", layout.locale));
    auto bundle = std::make_unique<fluent::Bundle>(*id);
    for (ResourceKind kind : layout.order) {
      auto resource = std::make_shared<fluent::Resource>(fluent::parse_resource(fluent_resource(layout.locale, kind)));
      for (const auto& e : resource->errors) {
        defective_build(fmt::format("Message file of {} does not parse at line {}: {}", layout.locale, e.line, e.message));
      }
      if (auto added = bundle->add_resource(std::move(resource)); !added) {
        defective_build(fmt::format("Message file of {} defines {} twice", layout.locale, added.error().front()));
      }
    }
    loader.locales.push_back(*id);
    loader.bundles.push_back(std::move(bundle));
  }
  return loader;
}

const MessageLoader& message_loader() {
  static const MessageLoader loader = build_loader();  // concurrent first callers wait here
  return loader;
}

enum class Outcome { Found, Missing, Failed };

Outcome lookup_in(const fluent::Bundle* bundle, std::string_view key, const fluent::FluentArgs* args,
                  std::string& out) {
  if (!bundle) return Outcome::Missing;
  const fluent::Pattern* pattern = nullptr;
  if (auto dot = key.find('.'); dot != std::string_view::npos) {
    const fluent::Message* m = bundle->get_message(key.substr(0, dot));
    const fluent::Attribute* a = m ? m->attribute(key.substr(dot + 1)) : nullptr;
    if (a) pattern = &a->value;
  } else if (const fluent::Message* m = bundle->get_message(key); m && m->value) {
    pattern = &*m->value;
  }
  if (!pattern) return Outcome::Missing;
  std::vector<fluent::FormatError> errors;
  out = bundle->format_pattern(*pattern, args, errors);
  if (errors.empty()) return Outcome::Found;
  std::string list;
  for (const auto& e : errors) {
    if (!list.empty()) list += '\n';
    list += e.message;
  }
  // A broken message must not take the server down: it is logged and answered like a miss.
  log::error(kTarget, "Failed to format a message for locale {} and id {}.\nErrors\n{}", bundle->locale().to_string(),
             key, list);
  return Outcome::Failed;
}

Outcome lookup(const LanguageIdentifier& language, std::string_view key, const fluent::FluentArgs* args,
               std::string& out) {
  const MessageLoader& loader = message_loader();
  auto requested = std::span<const LanguageIdentifier>(&language, 1);
  for (std::size_t i : fluent::negotiate_languages(requested, loader.locales)) {
    if (auto o = lookup_in(loader.bundles[i].get(), key, args, out); o != Outcome::Missing) return o;
  }
  if (language != loader.fallback) return lookup_in(loader.bundle(loader.fallback), key, args, out);
  return Outcome::Missing;
}

std::string translate_or_key(const LanguageIdentifier& language, std::string_view key,
                             const fluent::FluentArgs* args) {
  std::string out;
  switch (lookup(language, key, args, out)) {
    case Outcome::Found: return out;
    case Outcome::Missing: log::error(kTarget, "Missing translation for {}", key); break;
    case Outcome::Failed: break;
  }
  return std::string(key);
}

}  // namespace

const fluent::Bundle* message_bundle(std::string_view locale) {
  const MessageLoader& loader = message_loader();
  for (std::size_t i = 0; i < loader.locales.size(); ++i)
    if (loader.locales[i].to_string() == locale) return loader.bundles[i].get();
  return nullptr;
}

std::string ParseError::debug() const {
  return fmt::format("ParseError {{ source: {}, location: {} }}", langid::parser_error_name(source),
                     location_debug(location));
}

std::expected<FluentTranslatorPtr, ParseError> FluentTranslator::create(std::string_view code,
                                                                        std::source_location location) {
  auto id = langid::parse(code);
  if (!id) return std::unexpected(ParseError{id.error(), location});
  return std::make_shared<const FluentTranslator>(std::string(code), std::move(*id));
}

std::string FluentTranslator::translate(std::string_view key) const { return translate_or_key(language_, key, nullptr); }

std::string FluentTranslator::translate_with_args(std::string_view key, std::string_view arguments) const {
  fluent::FluentArgs args;
  std::size_t start = 0;
  while (start <= arguments.size()) {
    std::size_t comma = arguments.find(',', start);
    std::string_view piece = arguments.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (auto colon = piece.find(':'); colon != std::string_view::npos) {
      std::string_view name = piece.substr(0, colon), value = piece.substr(colon + 1);
      if (auto number = fluent::parse_decimal(value)) args.set(std::string(name), *number);
      else args.set(std::string(name), std::string(value));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (args.empty()) {
    log::error(kTarget, "Incorrect arguments {} for {}", arguments, key);
    return std::string(key);
  }
  return translate_or_key(language_, key, &args);
}

std::string FluentTranslator::translate_min_symbols(std::size_t count) const {
  return translate_with_args("min-symbols", fmt::format("count:{}", count));
}

}  // namespace zv::localization
