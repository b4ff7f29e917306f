/*
 * Turns a message key into text through two caches over a set of bundles that is built once. A
 * plain translation first asks the language's table of ready texts; keys the table lacks go
 * through the negotiated bundles and then English. A translation with arguments parses the
 * argument text, searches the same bundles and keeps its successes in a memo of the calling
 * thread. Misses and failures are not cached, so each such call logs again and answers with the
 * key. Bundles and tables live until the process ends, and the plain pointers kept here rely on
 * that.
 */
#include "src/core/localization/fluent_translator.hpp"

#include "lib/error/error.hpp"
#include "lib/fluent/bundle.hpp"
#include "lib/fluent/negotiate.hpp"
#include "lib/fluent/parser.hpp"
#include "lib/log/log.hpp"
#include "src/core/localization/fluent_resources.hpp"

#include <algorithm>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>
#include <fmt/format.h>

namespace zv::localization {
namespace {

constexpr std::string_view kTarget = "server::localization";

using langid::LanguageIdentifier;

// One bundle per shipped locale, built on the first translation and read-only afterwards.
struct MessageLoader {
  LanguageIdentifier fallback;
  std::vector<LanguageIdentifier> locales;
  std::vector<std::unique_ptr<fluent::Bundle>> bundles;  // parallel to `locales`
  std::vector<std::vector<std::string>> keys;  // parallel too: each message's id and "id.attr"s

  // Compares for equality and does not negotiate, so pt-BR does not find pt here. The bundle stays
  // owned by `bundles`; an unshipped locale gives null.
  const fluent::Bundle* bundle(const LanguageIdentifier& id) const {
    for (std::size_t i = 0; i < locales.size(); ++i)
      if (locales[i] == id) return bundles[i].get();
    return nullptr;
  }
};

// Parses and adds the embedded files of each locale, and aborts on the first bad locale, syntax
// error or repeated id. Since it runs on first use, a broken file shows then and not at start-up.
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
  if (!fallback) log::abort_with("invalid fallback language");
  loader.fallback = *fallback;
  for (const auto& layout : layouts) {
    auto id = langid::parse(layout.locale);
    if (!id) log::abort_with(fmt::format("invalid locale {}", layout.locale));
    auto bundle = std::make_unique<fluent::Bundle>(*id);
    std::vector<std::string> keys;
    for (ResourceKind kind : layout.order) {
      auto resource = std::make_shared<fluent::Resource>(fluent::parse_resource(fluent_resource(layout.locale, kind)));
      // The keys are copied out before the resource is moved into the bundle below. A message "m"
      // with an attribute "a" gives "m" and "m.a", the form that lookup_in splits again.
      for (const auto& m : resource->messages) {
        keys.push_back(m.id);
        for (const auto& a : m.attributes) keys.push_back(m.id + "." + a.id);
      }
      for (const auto& e : resource->errors) {
        log::abort_with(fmt::format("Message file of {} does not parse at line {}: {}", layout.locale, e.line, e.message));
      }
      if (auto added = bundle->add_resource(std::move(resource)); !added) {
        log::abort_with(fmt::format("Message file of {} defines {} twice", layout.locale, added.error().front()));
      }
    }
    // Pushed together, so that an index into one list fits the other two.
    loader.locales.push_back(*id);
    loader.bundles.push_back(std::move(bundle));
    loader.keys.push_back(std::move(keys));
  }
  return loader;
}

const MessageLoader& message_loader() {
  static const MessageLoader loader = build_loader();  // concurrent first callers wait here
  return loader;
}

// Missing lets a search go on to the next bundle. Failed ends it, so a message that is broken in
// one language is not replaced by its English version.
enum class Outcome { Found, Missing, Failed };

// `errors` gets what went wrong formatting a message that was found.
Outcome lookup_in(const fluent::Bundle* bundle, std::string_view key, const fluent::FluentArgs* args,
                  std::string& out, std::vector<fluent::FormatError>& errors) {
  // MessageLoader::bundle gives null for a locale it does not hold; that counts as a miss.
  if (!bundle) return Outcome::Missing;
  const fluent::Pattern* pattern = nullptr;
  // Split at the first dot: "app-name.title" asks the message "app-name" for its attribute
  // "title". Without a dot only the message's own value counts, so a message that has nothing but
  // attributes is a miss.
  if (auto dot = key.find('.'); dot != std::string_view::npos) {
    const fluent::Message* m = bundle->get_message(key.substr(0, dot));
    const fluent::Attribute* a = m ? m->attribute(key.substr(dot + 1)) : nullptr;
    if (a) pattern = &a->value;
  } else if (const fluent::Message* m = bundle->get_message(key); m && m->value) {
    pattern = &*m->value;
  }
  if (!pattern) return Outcome::Missing;
  out = bundle->format_pattern(*pattern, args, errors);
  // The verdict rests on the whole of `errors`, so the caller must pass it in empty. `out` is
  // written even when formatting failed.
  return errors.empty() ? Outcome::Found : Outcome::Failed;
}

// The same lookup for callers that want failures logged: all errors of one message go into a
// single record, one per line.
Outcome lookup_in(const fluent::Bundle* bundle, std::string_view key, const fluent::FluentArgs* args,
                  std::string& out) {
  std::vector<fluent::FormatError> errors;
  const Outcome outcome = lookup_in(bundle, key, args, out, errors);
  if (outcome != Outcome::Failed) return outcome;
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

// The bundles a translation tries in order: the negotiated ones, then the fallback's.
std::vector<const fluent::Bundle*> bundles_for(const LanguageIdentifier& language) {
  const MessageLoader& loader = message_loader();
  std::vector<const fluent::Bundle*> out;
  auto requested = std::span<const LanguageIdentifier>(&language, 1);
  // Negotiation yields indexes into `locales`, which hold for `bundles` too.
  for (std::size_t i : fluent::negotiate_languages(requested, loader.locales)) out.push_back(loader.bundles[i].get());
  // English comes last for any other language, so a key that es lacks still finds its English
  // text. For a language that no shipped locale fits, this is the only bundle tried.
  if (language != loader.fallback) out.push_back(loader.bundle(loader.fallback));
  return out;
}

Outcome lookup(const LanguageIdentifier& language, std::string_view key, const fluent::FluentArgs* args,
               std::string& out) {
  for (const fluent::Bundle* bundle : bundles_for(language)) {
    if (auto o = lookup_in(bundle, key, args, out); o != Outcome::Missing) return o;
  }
  return Outcome::Missing;
}

// With std::equal_to<>, the transparent hash lets `find` take a string_view without building a
// std::string for each lookup.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using FoundTexts = std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>>;

// What `lookup` without arguments answers for every key the bundles know, where it is found;
// nothing is logged here.
FoundTexts collect_found_texts(const LanguageIdentifier& language) {
  const MessageLoader& loader = message_loader();
  const auto bundles = bundles_for(language);
  FoundTexts texts;
  auto add = [&](const std::string& key) {
    // Several locales list the same id; once its text is kept, it need not be formatted again.
    if (texts.contains(key)) return;
    for (const fluent::Bundle* bundle : bundles) {
      std::string out;
      std::vector<fluent::FormatError> errors;
      // This is the overload that does not log: a key such as "min-symbols" needs arguments and is
      // expected to fail here.
      const Outcome outcome = lookup_in(bundle, key, nullptr, out, errors);
      if (outcome == Outcome::Missing) continue;
      if (outcome == Outcome::Found) texts.emplace(key, std::move(out));
      // Reached on failure as well as on success, so that English does not stand in for a broken
      // message, just as in `lookup`.
      return;
    }
  };
  // Goes through the keys of all locales and not just this language's own, so texts that fall back
  // to English are kept too.
  for (const auto& keys : loader.keys)
    for (const auto& key : keys) add(key);
  return texts;
}

// Texts are formatted once per language, on its first translation; a key that is missing or
// fails to format is not kept, so it takes the whole way, and logs, every time.
const FoundTexts& found_texts(const LanguageIdentifier& language) {
  // Lets a thread that has met the language before skip the mutex. The pointers stay valid because
  // `tables` is a list that only grows, and inserting into a list moves no existing node.
  thread_local std::vector<std::pair<LanguageIdentifier, const FoundTexts*>> seen;
  for (const auto& [id, texts] : seen)
    if (id == language) return *texts;
  static std::mutex mutex;
  static std::list<std::pair<LanguageIdentifier, FoundTexts>> tables;
  // Held while a table is built, so no language is formatted twice. Meanwhile a thread that is new
  // to its language waits here, even if that is a different language.
  std::lock_guard lock(mutex);
  auto it = std::find_if(tables.begin(), tables.end(), [&](const auto& t) { return t.first == language; });
  if (it == tables.end()) it = tables.insert(tables.end(), {language, collect_found_texts(language)});
  seen.emplace_back(language, &it->second);
  return it->second;
}

// The last step of both ways to translate. Only a miss is logged here, because lookup_in has
// already logged a failure.
std::string answer(Outcome outcome, std::string_view key, std::string out) {
  switch (outcome) {
    case Outcome::Found: return out;
    case Outcome::Missing: log::error(kTarget, "Missing translation for {}", key); break;
    case Outcome::Failed: break;
  }
  return std::string(key);
}

std::string translate_or_key(const LanguageIdentifier& language, std::string_view key,
                             const fluent::FluentArgs* args) {
  std::string out;
  const Outcome outcome = lookup(language, key, args, out);
  return answer(outcome, key, std::move(out));
}

// Texts with arguments found before by this thread, per language table, key and argument text;
// a bounded lot, as callers pass counts of their own.
FoundTexts& found_with_args() {
  thread_local FoundTexts texts;
  constexpr std::size_t kKept = 1024;
  // Checked on entry, before the caller adds at most one text, so the map never holds more than
  // 1024 entries. At the limit it is emptied whole, with no order of age kept.
  if (texts.size() >= kKept) texts.clear();
  return texts;
}

// The table's address stands for the language, as each language has one table that never moves.
// Its fixed width and the zero byte after the key keep the parts apart: "a" with "b:1" and "ab"
// with ":1" give different results.
std::string with_args_key(const FoundTexts& table, std::string_view key, std::string_view arguments) {
  const auto address = reinterpret_cast<std::uintptr_t>(&table);
  std::string out(reinterpret_cast<const char*>(&address), sizeof address);
  out.append(key);
  out.push_back('\0');
  out.append(arguments);
  return out;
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

std::string FluentTranslator::translate(std::string_view key) const {
  const auto& texts = found_texts(language_);
  if (auto it = texts.find(key); it != texts.end()) return it->second;
  return translate_or_key(language_, key, nullptr);
}

std::string FluentTranslator::translate_with_args(std::string_view key, std::string_view arguments) const {
  auto& found = found_with_args();
  // Built from the raw argument text, so "a:1,b:2" and "b:2,a:1" take two entries though they set
  // the same arguments.
  std::string memo_key = with_args_key(found_texts(language_), key, arguments);
  if (auto it = found.find(memo_key); it != found.end()) return it->second;
  fluent::FluentArgs args;
  std::size_t start = 0;
  // With `<=`, text after a last comma still passes as one empty piece, which has no colon and is
  // skipped. In "count:5,junk,count:2" the pieces start at 0, 8 and 13, and the later count
  // replaces the earlier one. A piece is cut at its first colon, so a value may hold colons but no
  // comma.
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
  std::string out;
  const Outcome outcome = lookup(language_, key, &args, out);
  // `out` is copied because the answer still needs it, while memo_key can be given away.
  if (outcome == Outcome::Found) found.emplace(std::move(memo_key), out);
  return answer(outcome, key, std::move(out));
}

std::string FluentTranslator::translate_min_symbols(std::size_t count) const {
  return translate_with_args("min-symbols", fmt::format("count:{}", count));
}

}  // namespace zv::localization
