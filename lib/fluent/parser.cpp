/*
 * Parses FTL text by recursive descent over one string with one cursor, pos_. run() picks the kind
 * of entry from its first character, entry() reads the id, value and attributes, and pattern()
 * collects raw pieces that dedent() turns into the final elements. Placeables lead back to
 * patterns through the variants of a select. A syntax problem throws Failure, which run() catches
 * to record the junk and resume at a later entry. Line ends are normalised first, so the methods
 * test for '\n' alone.
 */
#include "lib/fluent/parser.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>

namespace zv::fluent {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_id_char(char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == '-'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Unwinds from any depth of the grammar to run(), so the methods in between need not pass errors
// back.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Surrogates and values above U+10FFFF have no UTF-8 form and become U+FFFD. As an example of the
// longest form, 0x1F600 gives F0 9F 98 80.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Pattern pieces before dedenting: text, placeables, and the blank lines plus indentation
// that start a continuation line (the common indentation is cut from them afterwards).
struct RawElement {
  enum class Kind { Text, Indent, Placeable } kind;
  std::string text;
  std::unique_ptr<Expression> placeable;
};

class Parser {
 public:
  explicit Parser(std::string source) : s_(std::move(source)) {}

  // Each pass moves pos_ forward, also after a failure, so the loop ends.
  Resource run() {
    Resource resource;
    while (pos_ < s_.size()) {
      std::size_t start = pos_;
      char c = s_[pos_];
      if (c == '\n') {
        ++pos_;
        continue;
      }
      try {
        if (c == ' ') {
          skip_blank_inline();
          if (at_end() || cur() == '\n') continue;  // a blank line
          fail("Expected an entry start");
        } else if (c == '#') {
          comment();
        } else if (is_alpha(c)) {
          // entry() returns a finished message or throws, so a broken entry leaves nothing in the
          // list.
          resource.messages.push_back(entry());
        } else if (c == '-') {
          ++pos_;
          resource.terms.push_back(entry());
        } else {
          fail("Expected an entry start");
        }
      } catch (const Failure& f) {
        skip_to_next_entry_start(start);
        // Must follow the skip: pos_ is now the end of the junk, while start still marks where the
        // entry began.
        resource.errors.push_back({line_of(start), f.what(), s_.substr(start, pos_ - start)});
      }
    }
    return resource;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  // Past the end this gives '\0', which matches no syntax character and so stops the scanning
  // loops. A NUL in the source looks the same, which is why loops that take arbitrary text test
  // at_end() as well.
  char cur() const { return at_end() ? '\0' : s_[pos_]; }
  char at(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
  [[noreturn]] static void fail(const std::string& what) { throw Failure(what); }
  void expect(char c) {
    if (cur() != c) fail(std::string("Expected \"") + c + "\"");
    ++pos_;
  }

  std::size_t line_of(std::size_t offset) const {
    return 1 + static_cast<std::size_t>(std::count(s_.begin(), s_.begin() + static_cast<long>(offset), '\n'));
  }

  // A tab is not a blank in this grammar, so it neither indents a line nor gets skipped here.
  std::size_t skip_blank_inline() {
    std::size_t n = 0;
    while (cur() == ' ') ++pos_, ++n;
    return n;
  }
  void skip_blank() {
    while (cur() == ' ' || cur() == '\n') ++pos_;
  }

  // From `from`, the offset after the run of blank lines (each only blanks then a line
  // end, or blanks up to the end); `newlines` counts the line ends consumed.
  std::size_t peek_blank_block(std::size_t from, std::size_t& newlines) const {
    newlines = 0;
    std::size_t p = from;
    for (;;) {
      std::size_t line = p;
      while (at(p) == ' ') ++p;
      if (at(p) == '\n') {
        ++p;
        ++newlines;
        continue;
      }
      if (p >= s_.size()) return p;
      // Gives the start of the line, not its first visible character, so the caller can still
      // measure the indentation. From the first line end of "\n\n  two", newlines is 2 and the
      // result points at the two blanks.
      return line;
    }
  }

  // Does the line at `line` continue a pattern? (indented and not starting a variant or
  // attribute or closing a placeable; or starting with "{", indented or not)
  bool is_value_continuation(std::size_t line) const {
    std::size_t p = line;
    while (at(p) == ' ') ++p;
    char c = at(p);
    if (c == '{') return true;
    if (p == line) return false;
    return p < s_.size() && c != '\n' && c != '}' && c != '.' && c != '[' && c != '*';
  }

  // Junk runs from the broken entry's start to the next line that can start an entry.
  void skip_to_next_entry_start(std::size_t junk_start) {
    // The failure may have been noticed after a line end was already passed, so the search first
    // steps back to it. In "a = { $n\nb = ok" the missing brace is noticed at b, offset 9;
    // stepping back to the line end at 8 lets b be found as the next entry. Going back no further
    // than junk_start keeps the parser from reading the same entry again.
    std::size_t nl = s_.rfind('\n', std::min(pos_, s_.size()));
    pos_ = (nl != std::string::npos && nl > junk_start) ? nl : junk_start;
    while (pos_ < s_.size()) {
      if (s_[pos_++] != '\n') continue;
      // Indented lines and lines such as "}" cannot start an entry, so they stay in the same junk
      // instead of causing further errors.
      char first = cur();
      if (is_alpha(first) || first == '-' || first == '#') break;
    }
  }

  // Takes one to three "#", then a space or the line end. "#bad" and "####" therefore fail and
  // become junk; the text of a good comment is dropped.
  void comment() {
    std::size_t hashes = 0;
    while (cur() == '#' && hashes < 3) ++pos_, ++hashes;
    if (cur() == ' ') {
      while (!at_end() && cur() != '\n') ++pos_;
    } else if (!at_end() && cur() != '\n') {
      fail("Expected a space after \"#\"");
    }
    if (!at_end()) ++pos_;
  }

  std::string identifier() {
    if (!is_alpha(cur())) fail("Expected an identifier");
    std::size_t start = pos_;
    while (is_id_char(cur())) ++pos_;
    return s_.substr(start, pos_ - start);
  }

  // For a term, run() has already taken the leading "-", so both kinds share this code and the id
  // never holds it.
  Message entry() {
    Message m;
    m.id = identifier();
    skip_blank_inline();
    expect('=');
    m.value = maybe_pattern();
    attributes(m.attributes);
    // An id with attributes alone is accepted; one with neither value nor attribute is junk.
    if (!m.value && m.attributes.empty()) fail("Expected a value or an attribute for \"" + m.id + "\"");
    if (!at_end() && cur() != '\n') fail("Expected a line end");
    return m;
  }

  void attributes(std::vector<Attribute>& out) {
    for (;;) {
      std::size_t p = pos_;
      while (at(p) == ' ' || at(p) == '\n') ++p;
      // The dot must come after a line end, so the first '\n' has to lie before p. The look-ahead
      // uses p and leaves pos_ at the line end when no attribute follows, which is where entry()
      // expects it.
      if (at(p) != '.' || s_.find('\n', pos_) >= p) return;
      pos_ = p + 1;
      Attribute a;
      a.id = identifier();
      skip_blank_inline();
      expect('=');
      auto value = maybe_pattern();
      if (!value) fail("Expected a value for attribute \"" + a.id + "\"");
      a.value = std::move(*value);
      out.push_back(std::move(a));
    }
  }

  // After "=" or a variant key: an inline pattern on this line, a block pattern on the
  // following indented lines, or nothing.
  std::optional<Pattern> maybe_pattern() {
    skip_blank_inline();
    if (!at_end() && cur() != '\n') return pattern(false);
    std::size_t newlines = 0;
    std::size_t next = peek_blank_block(pos_, newlines);
    if (newlines > 0 && is_value_continuation(next)) {
      pos_ = next;
      return pattern(true);
    }
    // pos_ stays at the line end, and the caller decides whether a missing value is an error:
    // entry() may still find attributes, a variant may not go without one.
    return std::nullopt;
  }

  // Reads up to a line that does not continue the pattern, leaving pos_ on the line end before it.
  // With block set, pos_ is at the start of the first indented line, whose indentation counts
  // towards the common one; the first line of an inline pattern has none to count.
  Pattern pattern(bool block) {
    std::vector<RawElement> raw;
    // The maximum means no indentation has been measured yet, and becomes 0 when the pattern stays
    // on one line.
    std::size_t common = std::numeric_limits<std::size_t>::max();
    if (block) {
      std::size_t indent = skip_blank_inline();
      raw.push_back({RawElement::Kind::Indent, std::string(indent, ' '), nullptr});
      common = indent;
    }
    while (!at_end()) {
      char c = cur();
      if (c == '\n') {
        std::size_t newlines = 0;
        std::size_t next = peek_blank_block(pos_, newlines);
        if (!is_value_continuation(next)) break;
        pos_ = next;
        std::size_t indent = skip_blank_inline();
        common = std::min(common, indent);
        // The line ends go before the blanks because dedent() cuts from the back: blank lines
        // survive and only indentation is lost.
        raw.push_back({RawElement::Kind::Indent, std::string(newlines, '\n') + std::string(indent, ' '), nullptr});
      } else if (c == '{') {
        raw.push_back({RawElement::Kind::Placeable, {}, placeable()});
      } else if (c == '}') {
        // placeable() takes its own closing brace, and a "}" that starts a line has already ended
        // the pattern in is_value_continuation(), so one met here has no partner.
        fail("Unbalanced closing brace in a pattern");
      } else {
        std::size_t start = pos_;
        while (!at_end() && cur() != '{' && cur() != '}' && cur() != '\n') ++pos_;
        raw.push_back({RawElement::Kind::Text, s_.substr(start, pos_ - start), nullptr});
      }
    }
    return dedent(std::move(raw), common == std::numeric_limits<std::size_t>::max() ? 0 : common);
  }

  // Cuts the common indentation and merges neighbouring text into one element. Lines indented by
  // 6, 4 and 8 have 4 in common and keep 2, 0 and 4 blanks.
  static Pattern dedent(std::vector<RawElement> raw, std::size_t common) {
    Pattern p;
    for (auto& e : raw) {
      if (e.kind == RawElement::Kind::Placeable) {
        p.elements.push_back({false, {}, std::move(e.placeable)});
        continue;
      }
      if (e.kind == RawElement::Kind::Indent) {
        // common is the minimum over these pieces, so the cut takes blanks and never reaches the
        // line ends before them.
        e.text.resize(e.text.size() - std::min(common, e.text.size()));
        if (e.text.empty()) continue;
      }
      if (!p.elements.empty() && p.elements.back().is_text) {
        p.elements.back().text += e.text;
      } else {
        p.elements.push_back({true, std::move(e.text), nullptr});
      }
    }
    if (!p.elements.empty() && p.elements.back().is_text) {
      // Trims the end of the whole pattern, not of its lines. Blanks before a placeable stay, and
      // so do those written as { " " }, since they are not text elements.
      auto& t = p.elements.back().text;
      while (!t.empty() && (t.back() == ' ' || t.back() == '\n')) t.pop_back();
      if (t.empty()) p.elements.pop_back();
    }
    return p;
  }

  std::unique_ptr<Expression> placeable() {
    expect('{');
    skip_blank();
    auto expr = inline_expression();
    skip_blank();
    if (cur() == '-' && at(pos_ + 1) == '>') {
      // Message references, nested placeables and terms without an attribute are refused as
      // selectors.
      bool selector_ok = expr->kind == Expression::Kind::Variable || expr->kind == Expression::Kind::String ||
                         expr->kind == Expression::Kind::Number ||
                         (expr->kind == Expression::Kind::Term && expr->attribute);
      if (!selector_ok) fail("This expression cannot be a selector");
      pos_ += 2;
      // Skips blanks but not the line end, because variants() requires the first variant to start
      // on a new line.
      skip_blank_inline();
      auto select = std::make_unique<Expression>();
      select->kind = Expression::Kind::Select;
      select->inner = std::move(expr);
      variants(*select);
      expr = std::move(select);
      skip_blank();
    } else if (expr->kind == Expression::Kind::Term && expr->attribute) {
      fail("Term attributes can only be used as selectors");
    }
    expect('}');
    return expr;
  }

  // Each round starts at a line end. The value of a variant stops before a line that opens with
  // "[", "*" or "}", so the next round sees either another variant or the end of the list, where
  // placeable() expects its brace.
  void variants(Expression& select) {
    bool have_default = false;
    for (;;) {
      if (cur() != '\n') fail("Expected a line end before a variant");
      skip_blank();
      bool is_default = false;
      if (cur() == '*') {
        ++pos_;
        is_default = true;
      }
      if (cur() != '[') {
        if (is_default) fail("Expected a variant key after \"*\"");
        break;
      }
      if (is_default && have_default) fail("A select expression may have only one default variant");
      ++pos_;
      skip_blank();
      Variant v;
      // A key that starts with a digit or "-" is a number, otherwise it must be an identifier.
      if (is_digit(cur()) || cur() == '-') {
        v.key.is_number = true;
        v.key.number = number_literal();
      } else {
        v.key.name = identifier();
      }
      skip_blank();
      expect(']');
      auto value = maybe_pattern();
      if (!value) fail("Expected a value for a variant");
      v.value = std::move(*value);
      v.is_default = is_default;
      if (is_default) {
        have_default = true;
        // Taken before the push_back, so it is the index this variant is about to get.
        select.default_variant = select.variants.size();
      }
      select.variants.push_back(std::move(v));
      skip_blank_inline();
    }
    if (select.variants.empty()) fail("Expected at least one variant");
    if (!have_default) fail("A select expression needs a default variant");
  }

  FluentNumber number_literal() {
    std::size_t start = pos_;
    if (cur() == '-') ++pos_;
    if (!is_digit(cur())) fail("Expected a number literal");
    while (is_digit(cur())) ++pos_;
    if (cur() == '.') {
      ++pos_;
      if (!is_digit(cur())) fail("Expected digits after the decimal point");
      while (is_digit(cur())) ++pos_;
    }
    // The syntax has been checked above with its own messages, so parse_decimal() can now fail
    // only for a value a double cannot hold.
    auto n = parse_decimal(std::string_view(s_).substr(start, pos_ - start));
    if (!n) fail("Number literal out of range");
    return *n;
  }

  std::unique_ptr<Expression> inline_expression() {
    auto e = std::make_unique<Expression>();
    char c = cur();
    if (c == '"') {
      e->kind = Expression::Kind::String;
      e->text = string_literal();
    } else if (is_digit(c) || (c == '-' && is_digit(at(pos_ + 1)))) {
      e->kind = Expression::Kind::Number;
      e->number = number_literal();
    } else if (c == '$') {
      ++pos_;
      e->kind = Expression::Kind::Variable;
      e->name = identifier();
    } else if (c == '-') {
      ++pos_;
      e->kind = Expression::Kind::Term;
      e->name = identifier();
      e->attribute = attribute_accessor();
      // Looks past blanks and line ends without moving pos_, so that arguments get a message of
      // their own instead of a complaint about a missing brace.
      std::size_t p = pos_;
      while (at(p) == ' ' || at(p) == '\n') ++p;
      if (at(p) == '(') fail("Term arguments are not supported");
    } else if (is_alpha(c)) {
      e->kind = Expression::Kind::Message;
      e->name = identifier();
      std::size_t p = pos_;
      while (at(p) == ' ' || at(p) == '\n') ++p;
      // Tested before the attribute, so NUMBER($n) is named as a function call.
      if (at(p) == '(') fail("Function calls are not supported");
      e->attribute = attribute_accessor();
    } else if (c == '{') {
      e->kind = Expression::Kind::Placeable;
      e->inner = placeable();
    } else {
      fail("Expected an inline expression");
    }
    return e;
  }

  // No blanks are skipped, so the dot must touch the name before it.
  std::optional<std::string> attribute_accessor() {
    if (cur() != '.') return std::nullopt;
    ++pos_;
    return identifier();
  }

  std::string string_literal() {
    expect('"');
    std::string out;
    for (;;) {
      char c = cur();
      // A literal cannot span lines.
      if (at_end() || c == '\n') fail("Unterminated string literal");
      ++pos_;
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      char e = cur();
      if (e == '\\' || e == '"') {
        out += e;
        ++pos_;
      } else if (e == 'u' || e == 'U') {
        std::size_t digits = e == 'u' ? 4 : 6;
        ++pos_;
        std::uint32_t cp = 0;
        for (std::size_t i = 0; i < digits; ++i) {
          char h = cur();
          if (!is_hex(h)) fail("Invalid unicode escape sequence");
          // Setting bit 0x20 turns upper case into lower case, so "F" and "f" both give 15.
          cp = cp * 16 + static_cast<std::uint32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
          ++pos_;
        }
        append_utf8(out, cp);
      } else {
        fail("Unknown escape sequence");
      }
    }
  }

  std::string s_;
  // Offset of the next unread character; look-ahead works on local copies.
  std::size_t pos_ = 0;
};

// Drops "\r" only in front of "\n"; a lone one stays as text. Line numbers are unchanged, but junk
// is quoted from this normalised text.
std::string normalise_line_ends(std::string_view source) {
  std::string out;
  out.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\r' && i + 1 < source.size() && source[i + 1] == '\n') continue;
    out += source[i];
  }
  return out;
}

}  // namespace

Resource parse_resource(std::string_view source) { return Parser(normalise_line_ends(source)).run(); }

}  // namespace zv::fluent
