/*
 * Reads a form body in one pass and builds a tree of levels from its keys. Every "+" becomes a
 * space first; the reader then splits the body into pairs, turns each key into a path of elements,
 * and walks that path from the root to store the value. Splitting works on the still escaped text
 * and decoding follows piece by piece, so an escaped "&" or "=" does not end a name or value. Text
 * faults stop the reading, while clashes between keys are stored in the tree.
 */
#include "src/server_functions/bracket_form.hpp"

#include "lib/error/error.hpp"
#include "lib/text/text.hpp"
#include "lib/utf8/utf8.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace zv::server_functions {
namespace {

// One step of a key's path. A name selects a member, an index selects a numbered item, and append
// stands for "[]". For example, a[tags][0] becomes name "a", name "tags", index 0.
struct Element {
  enum class Kind { name, index, append };
  Kind kind = Kind::name;
  std::string name;
  std::uint64_t index = 0;
};

// The position is a byte offset into the escaped body. Replacing "+" by a space keeps the length,
// so it also fits the body the caller passed in.
std::string position_error(std::string_view message, std::size_t position) {
  return fmt::format("parsing failed with error: '{}' at position: {}", message, position);
}

// "%" and two hex digits become that byte; anything else stays as written.
std::expected<std::string, std::string> decode_text(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // An escape cut off by the end of the piece, such as "%4", fails this bound and is copied as
    // written.
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int hi = text::hex_value(raw[i + 1]), lo = text::hex_value(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += raw[i];
  }
  // Checked only once all bytes are decoded, because one character may be spread over several
  // escapes, as in "%C3%A9".
  if (auto problem = utf8_problem(out)) return std::unexpected(std::move(*problem));
  return out;
}

// Reads one body once: pos_ only moves forward, and the scanned views point into body_, which must
// not change meanwhile.
class Reader {
 public:
  explicit Reader(std::string body) : body_(std::move(body)) {}

  std::expected<FormLevel, std::string> read() {
    FormLevel root;
    root.kind = FormLevel::Kind::nested;
    while (pos_ < body_.size()) {
      // Skips the separator between pairs, and also empty pairs as in "a=1&&b=2".
      if (body_[pos_] == '&') {
        ++pos_;
        continue;
      }
      std::vector<Element> path;
      std::string value;
      if (auto failed = read_pair(path, value)) return std::unexpected(std::move(*failed));
      insert(root, path, 0, std::move(value));
    }
    return root;
  }

 private:
  bool at_end() const { return pos_ >= body_.size(); }
  char peek() const { return body_[pos_]; }
  // Width of a bracket at the position: "[" or its upper-case escape "%5B" (likewise "]").
  std::size_t bracket_at(char bracket, std::string_view escape) const {
    // Zero means no bracket here, so callers can use the width both as a test and as the distance
    // to advance. A lower-case "%5b" is not matched and stays part of the name.
    if (at_end()) return 0;
    if (body_[pos_] == bracket) return 1;
    if (std::string_view(body_).substr(pos_, 3) == escape) return 3;
    return 0;
  }
  std::size_t open_at() const { return bracket_at('[', "%5B"); }
  std::size_t close_at() const { return bracket_at(']', "%5D"); }

  // Up to (not including) a bracket of the given kind, "=" or "&"; "=" is part of a name
  // inside brackets.
  std::string_view scan_name(bool inside_bracket) {
    const auto start = pos_;
    while (!at_end() && peek() != '&' && (inside_bracket ? close_at() == 0 : (peek() != '=' && open_at() == 0)))
      ++pos_;
    return std::string_view(body_).substr(start, pos_ - start);
  }

  std::optional<std::string> push_name(std::vector<Element>& path, std::string_view raw) {
    auto name = decode_text(raw);
    if (!name) return std::move(name.error());
    path.push_back({Element::Kind::name, std::move(*name), 0});
    return std::nullopt;
  }

  std::optional<std::string> read_value(std::string& value) {
    if (at_end() || peek() == '&') return std::nullopt;  // a key without "=": the empty value
    ++pos_;                                              // "="
    const auto start = pos_;
    while (!at_end() && peek() != '&') ++pos_;
    auto decoded = decode_text(std::string_view(body_).substr(start, pos_ - start));
    if (!decoded) return std::move(decoded.error());
    value = std::move(*decoded);
    return std::nullopt;
  }

  std::optional<std::string> read_pair(std::vector<Element>& path, std::string& value) {
    // A key that starts with a bracket has no root name before it, so its first bracketed segment
    // becomes the root element: "[a]=1" reads like "a=1".
    if (open_at() == 0) {
      if (auto failed = push_name(path, scan_name(false))) return failed;
    }
    for (;;) {
      if (at_end() || peek() == '&' || peek() == '=') return read_value(value);
      // The path holds the root name and five segments. In a[b][c][d][e][f][g]=1 the remaining
      // "[g]" becomes one name, brackets included.
      if (path.size() == 1 + kMaxKeySegments) {
        const auto start = pos_;
        while (!at_end() && peek() != '&' && peek() != '=') ++pos_;
        if (auto failed = push_name(path, std::string_view(body_).substr(start, pos_ - start))) return failed;
        return read_value(value);
      }
      if (auto open = open_at()) {
        // Repeated opening brackets count as one, so "a[[b]=1" gives the path a, b.
        pos_ += open;
        while (auto again = open_at()) pos_ += again;
        if (at_end()) return position_error("query string ended before expected", pos_);
        if (auto close = close_at()) {
          pos_ += close;
          // An empty pair of brackets must be the end of the key and be followed by "=". Thus
          // "a[]" at the end of the body and "a[][b]=1" both fail, with different messages.
          if (at_end()) return position_error("query string ended before expected", pos_);
          if (peek() != '=') return position_error("non-indexed sequence of structs not supported", pos_);
          path.push_back({Element::Kind::append, {}, 0});
          return read_value(value);
        }
        // The first raw character decides: a digit commits the segment to being an index, so
        // "a[0x]" is an error and not a name.
        const bool index = peek() >= '0' && peek() <= '9';
        auto raw = scan_name(true);
        // The scan also stops at "&" or the end of the body, which means the bracket was never
        // closed, as in "a[b=1".
        if (close_at() == 0) return position_error("query string ended before expected", pos_);
        pos_ += close_at();
        if (index) {
          std::uint64_t n = 0;
          auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
          if (ec == std::errc::result_out_of_range) return std::string("number too large to fit in target type");
          // from_chars stops at the first non-digit without an error, so the end pointer must be
          // compared to reject "0x".
          if (ec != std::errc{} || end != raw.data() + raw.size()) return std::string("invalid digit found in string");
          path.push_back({Element::Kind::index, {}, n});
        } else if (auto failed = push_name(path, raw)) {
          return failed;
        }
        continue;
      }
      // Text straight after a closing bracket names one more level.
      if (auto failed = push_name(path, scan_name(false))) return failed;
    }
  }

  // Follows the path from element "at", one level per call. An uninitialised node takes its kind
  // from the first key that reaches it, and later keys must agree: after "a[0]=x", the key "a[b]"
  // turns "a" into an invalid level. An invalid level stays invalid, since no element kind accepts
  // it.
  static void insert(FormLevel& node, const std::vector<Element>& path, std::size_t at, std::string value) {
    using Kind = FormLevel::Kind;
    const Element& e = path[at];
    const bool last = at + 1 == path.size();
    switch (e.kind) {
      case Element::Kind::name: {
        if (node.kind == Kind::uninitialised) node.kind = Kind::nested;
        if (node.kind != Kind::nested) {
          node = FormLevel::invalid("Attempted to insert map value into non-map structure");
          return;
        }
        auto [it, fresh] = node.members.try_emplace(e.name);
        if (!last) return insert(it->second, path, at + 1, std::move(value));
        // Any existing entry counts as a second value, even one that holds members: both "a=1&a=2"
        // and "a[b]=1&a=2" make "a" invalid.
        it->second = fresh ? FormLevel::flat(std::move(value))
                           : FormLevel::invalid(fmt::format("Multiple values for one key: \"{}\"", e.name));
        return;
      }
      case Element::Kind::index: {
        if (node.kind == Kind::uninitialised) node.kind = Kind::ordered_seq;
        if (node.kind != Kind::ordered_seq) {
          node = FormLevel::invalid("Attempted to insert seq value into non-seq structure");
          return;
        }
        // Keyed by number, so items come out in index order whatever the body order, and gaps are
        // kept: indexes 2 and 0 give two entries, not three.
        auto [it, fresh] = node.items.try_emplace(e.index);
        if (!last) return insert(it->second, path, at + 1, std::move(value));
        it->second = fresh ? FormLevel::flat(std::move(value))
                           : FormLevel::invalid(fmt::format("Multiple values for one key: \"{}\"", e.index));
        return;
      }
      // A path always ends at this element, because read_pair reads the value right after adding
      // it, so there is no deeper level to visit.
      case Element::Kind::append:
        if (node.kind == Kind::uninitialised) node.kind = Kind::sequence;
        if (node.kind != Kind::sequence) {
          node = FormLevel::invalid("Attempted to insert seq value into non-seq structure");
          return;
        }
        node.sequence.push_back(FormLevel::flat(std::move(value)));
        return;
    }
  }

  std::string body_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> utf8_problem(std::string_view bytes) {
  auto fault = utf8::first_fault(bytes);
  if (!fault) return std::nullopt;
  // A known length means bytes that can never be valid; without one, the text ends in the middle
  // of a character.
  if (fault->error_length)
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *fault->error_length, fault->valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", fault->valid_up_to);
}

std::expected<FormLevel, std::string> parse_bracket_form(std::string_view body) {
  std::string spaced(body);
  // Must happen before percent decoding, so that an escaped "%2B" still yields a real plus sign.
  for (auto& c : spaced)
    if (c == '+') c = ' ';
  return Reader(std::move(spaced)).read();
}

std::string level_debug(const FormLevel& level) {
  using Kind = FormLevel::Kind;
  std::string out;
  switch (level.kind) {
    case Kind::uninitialised:
      return "Uninitialised";
    case Kind::flat:
      return "Flat(" + quote_debug(level.text) + ")";
    case Kind::invalid:
      return "Invalid(" + quote_debug(level.text) + ")";
    case Kind::nested:
      out = "Nested({";
      for (const auto& [name, child] : level.members) {
        // The opening brace is last only before the first entry, since a written child ends in ")"
        // or in a letter; this places commas between entries without a counter.
        if (out.back() != '{') out += ", ";
        out += quote_debug(name) + ": " + level_debug(child);
      }
      return out + "})";
    case Kind::ordered_seq:
      out = "OrderedSeq({";
      for (const auto& [index, child] : level.items) {
        if (out.back() != '{') out += ", ";
        out += std::to_string(index) + ": " + level_debug(child);
      }
      return out + "})";
    case Kind::sequence:
      out = "Sequence([";
      for (const auto& child : level.sequence) {
        if (out.back() != '[') out += ", ";
        out += level_debug(child);
      }
      return out + "])";
  }
  return out;
}

}  // namespace zv::server_functions
