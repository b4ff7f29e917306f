#pragma once
// A message bundle: the messages and terms of one locale's resources, formatted with that
// locale's plural rules and number format.

#include "lib/fluent/intl.hpp"
#include "lib/fluent/syntax.hpp"
#include "lib/fluent/value.hpp"
#include "lib/langid/langid.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zv::fluent {

struct BundleOptions {
  // Write U+2068 ... U+2069 around a placeable that stands among other pattern elements,
  // unless it is a message reference, a term reference or a string literal.
  bool use_isolating = true;
};

// "Unknown variable: $count", "Unknown message: id", "Cyclic reference", ...
struct FormatError {
  std::string message;
  bool operator==(const FormatError&) const = default;
};

// More placeables than this in one formatting abort it (guards against reference blow-up).
inline constexpr int kMaxPlaceables = 100;

class Bundle {
 public:
  explicit Bundle(langid::LanguageIdentifier locale, BundleOptions options = {});
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  // Adds the resource's messages and terms. An id already in the bundle is refused (the
  // earlier entry stays) and named in the error list, "message id" or "term -id"; the
  // other entries are still added.
  std::expected<void, std::vector<std::string>> add_resource(std::shared_ptr<const Resource> resource);

  const Message* get_message(std::string_view id) const;
  const Message* get_term(std::string_view id) const;

  // Always gives a text; a part that failed shows as "{$name}", "{id}" or "{???}" and
  // the failure is appended to `errors`. Safe to call from many threads at once.
  std::string format_pattern(const Pattern& pattern, const FluentArgs* args, std::vector<FormatError>& errors) const;
  // The same text without allocating: a plain-text pattern is answered from the pattern
  // itself, anything else is written into `buffer` (cleared first). The view lives as long
  // as both.
  std::string_view format_to(const Pattern& pattern, const FluentArgs* args, std::vector<FormatError>& errors,
                             std::string& buffer) const {
    if (pattern.elements.size() == 1 && pattern.elements.front().is_text) return pattern.elements.front().text;
    return format_complex(pattern, args, errors, buffer);
  }

  const langid::LanguageIdentifier& locale() const { return locale_; }
  const BundleOptions& options() const { return options_; }
  const LocaleFormats& formats() const { return formats_; }

 private:
  std::string_view format_complex(const Pattern& pattern, const FluentArgs* args, std::vector<FormatError>& errors,
                                  std::string& buffer) const;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Index = std::unordered_map<std::string, const Message*, Hash, std::equal_to<>>;

  langid::LanguageIdentifier locale_;
  BundleOptions options_;
  LocaleFormats formats_;
  std::vector<std::shared_ptr<const Resource>> resources_;
  Index messages_;
  Index terms_;
};

}  // namespace zv::fluent
