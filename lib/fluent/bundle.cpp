/*
 * Turns a parsed pattern into text. A Bundle indexes the messages and terms of its resources by
 * id; a formatting that is more than plain text creates one Resolver, which walks the pattern and
 * recurses through references, selects and nested placeables, appending to an output string. A
 * part that fails writes a braced fallback, adds an entry to the caller's error list, and lets the
 * walk go on. Exceeding the placeable limit instead throws out of the recursion, and
 * format_complex replaces the whole text.
 */
#include "lib/fluent/bundle.hpp"

#include <algorithm>
#include <array>

namespace zv::fluent {
namespace {

constexpr std::string_view kFsi = "\xE2\x81\xA8";  // U+2068 FIRST STRONG ISOLATE
constexpr std::string_view kPdi = "\xE2\x81\xA9";  // U+2069 POP DIRECTIONAL ISOLATE

// Thrown to leave the recursion from whatever depth it has reached; format_complex catches it.
struct TooManyPlaceables {};

// The patterns being resolved, innermost last; shallow chains stay off the heap.
class ActivePatterns {
 public:
  bool contains(const Pattern* p) const {
    // Popped slots keep their old pointers, so the scan must stop at depth_ and not at the end of
    // the array.
    for (std::size_t i = 0; i < std::min(depth_, inline_.size()); ++i)
      if (inline_[i] == p) return true;
    return std::find(overflow_.begin(), overflow_.end(), p) != overflow_.end();
  }
  void push(const Pattern* p) {
    if (depth_ < inline_.size()) inline_[depth_] = p;
    else overflow_.push_back(p);
    ++depth_;
  }
  void pop() {
    // Mirrors push: the ninth pattern goes to overflow_ at depth 8, and popping it brings depth_
    // back to 8, so overflow_ shrinks. Popping the eighth gives 7 and leaves overflow_ alone.
    // There must be a matching push, since depth_ is unsigned.
    if (--depth_ >= inline_.size()) overflow_.pop_back();
  }

 private:
  std::array<const Pattern*, 8> inline_{};
  std::vector<const Pattern*> overflow_;
  std::size_t depth_ = 0;
};

// What a selector resolved to: a text, a number, or nothing (it failed).
struct Selected {
  enum class Kind { Text, Number, None } kind = Kind::None;
  std::string_view text;
  std::string owned;
  FluentNumber number;
};

// Holds the state of one formatting. The placeable count and the active patterns span the whole
// recursion, so a second formatting needs a new Resolver. The bundle, arguments and error list are
// borrowed and must outlive it.
class Resolver {
 public:
  Resolver(const Bundle& bundle, const FluentArgs* args, std::vector<FormatError>& errors)
      : bundle_(bundle), args_(args), errors_(errors) {}

  void pattern(const Pattern& p, std::string& out) {
    if (active_.contains(&p)) {
      report("Cyclic reference");
      out += "{???}";
      return;
    }
    active_.push(&p);
    bool isolate = bundle_.options().use_isolating && p.elements.size() > 1;
    for (const auto& e : p.elements) {
      if (e.is_text) {
        out += e.text;
        continue;
      }
      // Counts across referenced patterns and chosen variants too, so the 100th placeable still
      // resolves and the 101st throws.
      if (++placeables_ > kMaxPlaceables) throw TooManyPlaceables{};
      auto kind = e.placeable->kind;
      // Decided from the outer kind before resolving, so a variable that turns out to be missing
      // is still marked. { { $n } } is marked once, because expression() unwraps the inner
      // placeable without coming back here.
      bool wrap = isolate && kind != Expression::Kind::Message && kind != Expression::Kind::Term &&
                  kind != Expression::Kind::String;
      if (wrap) out += kFsi;
      expression(*e.placeable, out);
      if (wrap) out += kPdi;
    }
    active_.pop();
  }

 private:
  void report(std::string message) { errors_.push_back({std::move(message)}); }

  const FluentValue* variable(const std::string& name) {
    // Null args behave like an empty set: the name is reported as unknown.
    const FluentValue* v = args_ ? args_->get(name) : nullptr;
    if (!v) report("Unknown variable: $" + name);
    return v;
  }

  void expression(const Expression& e, std::string& out) {
    using K = Expression::Kind;
    switch (e.kind) {
      case K::String: out += e.text; return;
      case K::Number: bundle_.formats().format_number(e.number, out); return;
      case K::Variable:
        if (const FluentValue* v = variable(e.name)) {
          if (const auto* s = std::get_if<std::string>(v)) out += *s;
          else bundle_.formats().format_number(std::get<FluentNumber>(*v), out);
        } else {
          out += "{$" + e.name + "}";
        }
        return;
      case K::Message: reference(e, bundle_.get_message(e.name), "", "message", out); return;
      case K::Term: reference(e, bundle_.get_term(e.name), "-", "term", out); return;
      case K::Select: pattern(choose(e), out); return;
      case K::Placeable: expression(*e.inner, out); return;
    }
  }

  void reference(const Expression& e, const Message* m, std::string_view sigil, std::string_view what,
                 std::string& out) {
    std::string shown = std::string(sigil) + e.name;
    if (!m) {
      report("Unknown " + std::string(what) + ": " + shown);
      out += "{" + shown + "}";
      return;
    }
    // Attributes are looked up before the value is tested, so a message that has attributes but no
    // value can still serve them.
    if (e.attribute) {
      if (const Attribute* a = m->attribute(*e.attribute)) return pattern(a->value, out);
      report("Unknown attribute: " + shown + "." + *e.attribute);
      out += "{" + shown + "." + *e.attribute + "}";
      return;
    }
    if (!m->value) {
      report("No value: " + shown);
      out += "{" + shown + "}";
      return;
    }
    pattern(*m->value, out);
  }

  // Keeps a number as a number instead of formatting it, since choose() needs its value and its
  // plural category. An unknown variable leaves the kind at None.
  Selected selector(const Expression& e) {
    Selected s;
    using K = Expression::Kind;
    if (e.kind == K::String) {
      s.kind = Selected::Kind::Text;
      s.text = e.text;
    } else if (e.kind == K::Number) {
      s.kind = Selected::Kind::Number;
      s.number = e.number;
    } else if (e.kind == K::Variable) {
      if (const FluentValue* v = variable(e.name)) {
        if (const auto* t = std::get_if<std::string>(v)) {
          s.kind = Selected::Kind::Text;
          s.text = *t;
        } else {
          s.kind = Selected::Kind::Number;
          s.number = std::get<FluentNumber>(*v);
        }
      }
    } else {
      // Growth of the error list is the sign that something inside failed; the selector then stays
      // None, while the errors remain reported.
      std::size_t before = errors_.size();
      expression(e, s.owned);
      if (errors_.size() == before) {
        s.kind = Selected::Kind::Text;
        s.text = s.owned;
      }
    }
    return s;
  }

  // The first variant, in written order, whose key matches; else the default.
  const Pattern& choose(const Expression& select) {
    Selected s = selector(*select.inner);
    std::optional<std::string_view> category;
    for (const auto& v : select.variants) {
      if (s.kind == Selected::Kind::None) break;
      if (v.key.is_number) {
        // Compares values without their fraction digits, so 1.0 matches [1]. A text selector
        // passes over numeric keys even when it spells the same digits.
        if (s.kind == Selected::Kind::Number && s.number.value == v.key.number.value) return v.value;
        continue;
      }
      if (s.kind == Selected::Kind::Text) {
        if (s.text == v.key.name) return v.value;
        continue;
      }
      // Worked out at the first named key reached, then kept for the later ones. In Russian 22 is
      // "few", so [one] is passed over and [few] is taken.
      if (!category) category = plural_category_name(bundle_.formats().plural(s.number));
      if (*category == v.key.name) return v.value;
    }
    return select.variants[select.default_variant].value;
  }

  const Bundle& bundle_;
  const FluentArgs* args_;
  std::vector<FormatError>& errors_;
  int placeables_ = 0;
  ActivePatterns active_;
};

}  // namespace

// formats_ reads the member locale_, not the moved-from parameter; this relies on locale_ being
// declared before formats_ in the class.
Bundle::Bundle(langid::LanguageIdentifier locale, BundleOptions options)
    : locale_(std::move(locale)), options_(options), formats_(locale_) {}

std::expected<void, std::vector<std::string>> Bundle::add_resource(std::shared_ptr<const Resource> resource) {
  std::vector<std::string> refused;
  for (const auto& m : resource->messages) {
    if (!messages_.emplace(m.id, &m).second) refused.push_back("message " + m.id);
  }
  for (const auto& t : resource->terms) {
    if (!terms_.emplace(t.id, &t).second) refused.push_back("term -" + t.id);
  }
  // The indexes hold raw pointers into this resource, so it is kept even if some ids were refused.
  // The move has to follow both loops, which still read through the pointer.
  resources_.push_back(std::move(resource));
  if (!refused.empty()) return std::unexpected(std::move(refused));
  return {};
}

const Message* Bundle::get_message(std::string_view id) const {
  auto it = messages_.find(id);
  return it == messages_.end() ? nullptr : it->second;
}

const Message* Bundle::get_term(std::string_view id) const {
  auto it = terms_.find(id);
  return it == terms_.end() ? nullptr : it->second;
}

std::string Bundle::format_pattern(const Pattern& pattern, const FluentArgs* args,
                                   std::vector<FormatError>& errors) const {
  std::string out;
  // The view may refer to the local out, so its text is copied before out is destroyed.
  return std::string(format_to(pattern, args, errors, out));
}

std::string_view Bundle::format_complex(const Pattern& pattern, const FluentArgs* args,
                                        std::vector<FormatError>& errors, std::string& buffer) const {
  buffer.clear();
  try {
    Resolver(*this, args, errors).pattern(pattern, buffer);
  } catch (const TooManyPlaceables&) {
    errors.push_back({"Too many placeables expanded: " + std::to_string(kMaxPlaceables + 1) +
                      ", max allowed is " + std::to_string(kMaxPlaceables)});
    // Text written before the abort is dropped, but errors reported before it stay in the list.
    buffer = "{???}";
  }
  return buffer;
}

}  // namespace zv::fluent
