/*
 * Walks a JSON text with one forward-moving cursor, pos_, and hands scalars, keys and structure to
 * the typed readers, which decide what to ask for next. Scalars are read whole, while objects and
 * arrays are walked by repeated next_member or next_element calls, with member_colon between a key
 * and its value. A failing call stores its error through fail and returns false, and the caller
 * must then stop, because the cursor stays wherever the failure was found. The free functions turn
 * numbers, variant names and record shapes into the wording used in those errors.
 */
#include "lib/json_reader/json_reader.hpp"

#include "lib/text/text.hpp"
#include "lib/utf8/utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

namespace zv::json_reader {

std::string Error::display() const {
  if (category_ == Category::Data) return message_;
  return fmt::format("{} at line {} column {}", message_, line_, column_);
}

std::string Error::debug() const {
  return fmt::format("Error({}, line: {}, column: {})", quote_debug(message_), line_, column_);
}

// Takes the shortest digits and exponent from std::to_chars and places the decimal point itself,
// because the two styles switch to exponent form at different limits.
std::string float_text(double value, FloatStyle style) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Zero has to leave early: its magnitude is below 1e-4, so the Debug range test would turn it
  // into "0e0".
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so
  // the conversion cannot run out of room and ec needs no check.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // The form is d.ddde+XX. Dropping the point leaves bare digits: 1234.5 arrives as 1.2345e+03 and
  // gives "12345".
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // std::from_chars accepts a minus sign but no plus sign, so the plus has to go first.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const int length = static_cast<int>(digits.size());
  // For 1234.5, exp10 is 3 and kk is 4, so the point follows the fourth digit. For 0.00012, kk is
  // -3, which means three zeros between the point and "12".
  const int kk = exp10 + 1;  // position of the decimal point relative to the digits
  const double magnitude = std::fabs(value);
  // The styles differ between 1e-5 and 1e-4: 0.00005 has kk = -4 and prints as 0.00005 in Json,
  // but as 5e-5 in Debug.
  const bool plain = style == FloatStyle::Json ? (kk > -5 && kk <= 16) : (magnitude >= 1e-4 && magnitude < 1e16);
  if (!plain) {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    fmt::format_to(std::back_inserter(out), "e{}", kk - 1);
  } else if (kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (kk >= length) {
    // All digits lie before the point, so zeros fill the gap: 1500 has digits "15" and kk = 4,
    // giving "15" + "00" + ".0".
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  }
  return out;
}

namespace detail {

std::string integer_name(bool is_signed, std::size_t bits) { return fmt::format("{}{}", is_signed ? 'i' : 'u', bits); }

// The wording depends on the count: one name stands alone, two are joined by "or", and three or
// more become a comma-separated list after "one of". With a count of zero, names is not touched.
std::string unknown_variant(std::string_view given, const std::string_view* names, std::size_t count) {
  if (count == 0) return fmt::format("unknown variant `{}`, there are no variants", given);
  std::string out = fmt::format("unknown variant `{}`, expected ", given);
  if (count == 1) return out + fmt::format("`{}`", names[0]);
  if (count == 2) return out + fmt::format("`{}` or `{}`", names[0], names[1]);
  out += "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
  }
  return out;
}

std::string struct_length_text(std::string_view name, std::size_t fields) {
  return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

// Dumps compactly and leaves non-ASCII characters unescaped. The replace handler substitutes
// U+FFFD for invalid UTF-8, where the default handler would throw. The result is parsed again by
// read_value.
std::string value_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Moves the cursor over white space and leaves it on the byte returned. A NUL byte in the text
// also yields 0, so callers must ask at_end() before treating 0 as the end.
char Parser::peek() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return c;
    ++pos_;
  }
  return 0;
}

bool Parser::fail(Error::Category category, std::string message) {
  // The byte at the cursor, counted from 1 on its line (the end of the text at most).
  const std::size_t at = std::min(pos_ + 1, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error_.emplace(category, std::move(message), line, at - line_start);
  return false;
}

bool Parser::fail_data(std::string message) { return fail(Error::Category::Data, std::move(message)); }
bool Parser::fail_syntax(std::string_view message) { return fail(Error::Category::Syntax, std::string(message)); }
bool Parser::fail_eof(std::string_view message) { return fail(Error::Category::Eof, std::string(message)); }
bool Parser::fail_eof_value() { return fail_eof("EOF while parsing a value"); }

bool Parser::invalid_type_found(std::string_view unexpected, std::string_view expected) {
  return fail_data(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

bool Parser::invalid_value(std::string_view unexpected, std::string_view expected) {
  return fail_data(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

bool Parser::invalid_length(std::size_t length, std::string_view expected) {
  return fail_data(fmt::format("invalid length {}, expected {}", length, expected));
}

// Returns false on every path. Scalars are consumed, so the reported position lies after them,
// while for an array or object the cursor stays on the opening bracket.
bool Parser::invalid_type(std::string_view expected) {
  // Like serde_json, the value is read to be named, so a malformed one reports its own error.
  std::string found;
  switch (peek()) {
    case 'n':
      eat();
      if (!ident("ull")) return false;
      found = "null";
      break;
    case 't':
      eat();
      if (!ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      std::string s;
      if (!scan_string(&s, nullptr)) return false;
      found = "string " + quote_debug(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    case '-':
    case '0' ... '9': {
      Number n;
      if (!read_number(n)) return false;
      if (n.kind == Number::U64) found = fmt::format("integer `{}`", n.u);
      else if (n.kind == Number::I64) found = fmt::format("integer `{}`", n.i);
      else found = fmt::format("floating point `{}`", float_text(n.f, FloatStyle::Json));
      break;
    }
    default: return at_end() ? fail_eof_value() : fail_syntax("expected value");
  }
  return invalid_type_found(found, expected);
}

// Expects the first letter to be eaten already, so rest is the remainder, such as "rue". A text
// ending early ("tr") is an end-of-input error, and a wrong letter is a syntax error.
bool Parser::ident(std::string_view rest) {
  for (char want : rest) {
    if (pos_ >= text_.size()) return fail_eof_value();
    if (text_[pos_] != want) return fail_syntax("expected ident");
    ++pos_;
  }
  return true;
}

// Sets out from the first letter before the rest of the word is checked, so out may have changed
// even when the call fails.
bool Parser::read_bool(bool& out) {
  char c = peek();
  if (c == 't' || c == 'f') {
    eat();
    out = c == 't';
    return ident(out ? "rue" : "alse");
  }
  return at_end() ? fail_eof_value() : invalid_type("a boolean");
}

bool Parser::read_null(std::string_view expected) {
  if (peek() == 'n') {
    eat();
    return ident("ull");
  }
  return at_end() ? fail_eof_value() : invalid_type(expected);
}

bool Parser::read_string(std::string& out) {
  if (peek() == '"') return scan_string(&out, nullptr);
  return at_end() ? fail_eof_value() : invalid_type("a string");
}

// Does not skip white space: the cursor must already be on the quote, where next_member leaves it.
// A key with escapes is a view into scratch, valid until scratch is changed or reused.
bool Parser::read_key(std::string_view& out, std::string& scratch) { return scan_string(&scratch, &out); }

namespace {

// Expects a code point up to 0x10FFFF that is not a surrogate, which scan_string ensures. The lead
// byte carries the top bits and each following byte six more: 0x20AC becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// At the opening quote. With neither out nor view the string is only skipped (its escapes and
// control characters are still checked, its UTF-8 is not, as serde_json skips). With a view and
// no escape, the view points into the text and out stays untouched.
bool Parser::scan_string(std::string* out, std::string_view* view) {
  ++pos_;
  // A caller passing view must pass out as well, because the first escape switches from viewing
  // the text to building a copy in out.
  const bool keep = out || view;
  std::size_t start = pos_;
  bool copied = false;
  bool non_ascii = false;
  // Reads exactly four hex digits and leaves the cursor after them.
  auto hex4 = [&](std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= text_.size()) return fail_eof("EOF while parsing a string");
      int d = text::hex_value(text_[pos_]);
      if (d < 0) return fail_syntax("invalid escape");
      value = value * 16 + static_cast<std::uint32_t>(d);
      ++pos_;
    }
    return true;
  };
  for (;;) {
    if (pos_ >= text_.size()) return fail_eof("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      std::string_view chunk = text_.substr(start, pos_ - start);
      ++pos_;
      if (!keep) return true;
      if (!copied) {
        if (non_ascii && !utf8::valid(chunk)) return fail_syntax("invalid unicode code point");
        if (view) *view = chunk;
        else out->assign(chunk);
        return true;
      }
      out->append(chunk);
      if (non_ascii && !utf8::valid(*out)) return fail_syntax("invalid unicode code point");
      if (view) *view = *out;
      return true;
    }
    if (c == '\\') {
      if (keep) {
        // Only the first escape clears out; later ones append to what has been gathered. The chunk
        // added next is the plain text since start, which lies after the previous escape.
        if (!copied) out->clear();
        out->append(text_.substr(start, pos_ - start));
      }
      copied = true;
      ++pos_;
      if (pos_ >= text_.size()) return fail_eof("EOF while parsing a string");
      const char e = text_[pos_++];
      char simple = 0;
      switch (e) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_syntax("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= text_.size()) return fail_eof("EOF while parsing a string");
            if (text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return fail_syntax("unexpected end of hex escape");
            pos_ += 2;
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail_syntax("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (keep) append_utf8(*out, cp);
          break;
        }
        default: return fail_syntax("invalid escape");
      }
      if (simple && keep) out->push_back(simple);
      start = pos_;
      continue;
    }
    if (c < 0x20) return fail_syntax("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) non_ascii = true;
    ++pos_;
  }
}

// Checks the JSON grammar by hand first, then picks the narrowest faithful kind: U64 for
// non-negative integers, I64 for negative ones, F64 for the rest. The cursor ends just after the
// literal.
bool Parser::read_number(Number& out) {
  peek();
  const std::size_t start = pos_;
  const std::size_t size = text_.size();
  auto digit = [&](std::size_t at) { return at < size && text_[at] >= '0' && text_[at] <= '9'; };
  bool negative = false;
  if (pos_ < size && text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= size) return fail_eof_value();
  std::uint64_t magnitude = 0;
  bool overflow = false;
  if (text_[pos_] == '0') {
    ++pos_;
    if (digit(pos_)) return fail_syntax("invalid number");
  } else if (digit(pos_)) {
    while (digit(pos_)) {
      const auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests before multiplying, so the product cannot wrap. 18446744073709551615 still fits,
      // while a final 6 instead of 5 sets overflow. From then on magnitude no longer matters,
      // since the whole literal is read again as a double.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      else magnitude = magnitude * 10 + d;
      ++pos_;
    }
  } else {
    return fail_syntax("invalid number");
  }
  bool is_float = overflow;
  if (pos_ < size && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= size) return fail_eof_value();
    if (!digit(pos_)) return fail_syntax("invalid number");
    while (digit(pos_)) ++pos_;
    is_float = true;
  }
  if (pos_ < size && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < size && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= size) return fail_eof_value();
    if (!digit(pos_)) return fail_syntax("invalid number");
    while (digit(pos_)) ++pos_;
    is_float = true;
  }
  if (!is_float) {
    if (!negative) {
      out.kind = Number::U64;
      out.u = magnitude;
      return true;
    }
    // serde_json reads "-0" as the float -0.0.
    if (magnitude == 0) {
      out.kind = Number::F64;
      out.f = -0.0;
      return true;
    }
    // The limit is 2^63 itself, so -9223372036854775808 stays an integer; anything lower falls
    // through to the double path.
    if (magnitude <= (std::uint64_t{1} << 63)) {
      out.kind = Number::I64;
      // Negating in unsigned arithmetic avoids signed overflow at the lowest value, whose
      // magnitude has no positive int64_t counterpart.
      out.i = static_cast<std::int64_t>(0 - magnitude);
      return true;
    }
  }
  std::string_view literal = text_.substr(start, pos_ - start);
  out.kind = Number::F64;
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), out.f);
  // from_chars gives the same code for too large and too small, so the literal's own magnitude
  // decides between an error and a signed zero.
  if (ec == std::errc::result_out_of_range) {
    // Decimal magnitude of the literal: where its first significant digit stands.
    const std::size_t e = literal.find_first_of("eE");
    std::string_view mantissa = literal.substr(0, e);
    long exponent = 0;
    if (e != std::string_view::npos) {
      std::string_view ex = literal.substr(e + 1);
      if (!ex.empty() && ex.front() == '+') ex.remove_prefix(1);
      auto [p2, ec2] = std::from_chars(ex.data(), ex.data() + ex.size(), exponent);
      // An exponent too long for a long is replaced by a large one of the same sign, since only
      // the direction matters below.
      if (ec2 == std::errc::result_out_of_range) exponent = ex.front() == '-' ? -100000 : 100000;
    }
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    // For 1e400, point is 1, first is 0 and place is 401, an error. For 0.001e-400 they are 1 and
    // 4, so place is -403 and the result is zero. A leading minus shifts point and first alike and
    // cancels out.
    const long place = static_cast<long>(point) - static_cast<long>(first) + exponent;
    if (place > 0) return fail_syntax("number out of range");
    out.f = negative ? -0.0 : 0.0;
  }
  return true;
}

// When has comes back true, the cursor is on the key's opening quote, ready for read_key. first is
// true only before the first member; afterwards a comma is required.
bool Parser::next_member(bool& first, bool& has) {
  char c = peek();
  if (at_end()) return fail_eof("EOF while parsing an object");
  if (c == '}') {
    eat();
    has = false;
    return true;
  }
  if (first) {
    first = false;
  } else {
    if (c != ',') return fail_syntax("expected `,` or `}`");
    eat();
    c = peek();
    if (at_end()) return fail_eof_value();
  }
  if (c == '"') {
    has = true;
    return true;
  }
  // A closing brace can reach this point only after a comma, because the check at the top takes
  // one that ends the object properly.
  return fail_syntax(c == '}' ? "trailing comma" : "key must be a string");
}

bool Parser::member_colon() {
  char c = peek();
  if (at_end()) return fail_eof("EOF while parsing an object");
  if (c != ':') return fail_syntax("expected `:`");
  eat();
  return true;
}

// When has comes back true, the cursor is on the element's first byte, which is not checked here:
// a stray comma in "[," is left for the value reader to refuse.
bool Parser::next_element(bool& first, bool& has) {
  char c = peek();
  if (at_end()) return fail_eof("EOF while parsing a list");
  if (c == ']') {
    eat();
    has = false;
    return true;
  }
  if (!first) {
    if (c != ',') return fail_syntax("expected `,` or `]`");
    eat();
    c = peek();
    if (at_end()) return fail_eof_value();
    if (c == ']') return fail_syntax("trailing comma");
  }
  first = false;
  has = true;
  return true;
}

// Serves readers that know their element count. With [1,2,3] read into two elements, the comma is
// eaten and the error points at the 3.
bool Parser::end_array() {
  char c = peek();
  if (at_end()) return fail_eof("EOF while parsing a list");
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    if (peek() == ']') return fail_syntax("trailing comma");
  }
  return fail_syntax("trailing characters");
}

// A comma is refused too, so an externally tagged value holds exactly one member.
bool Parser::end_object() {
  char c = peek();
  if (at_end()) return fail_eof("EOF while parsing an object");
  if (c != '}') return fail_syntax("expected value");
  eat();
  return true;
}

// The 127th level passes and the 128th fails. Each successful call needs a matching leave(), or
// sibling values would add up as depth.
bool Parser::enter() {
  if (++depth_ >= 128) return fail_syntax("recursion limit exceeded");
  return true;
}

bool Parser::finish() {
  peek();
  return at_end() || fail_syntax("trailing characters");
}

// Iterative, so that deep nesting in a skipped member cannot exhaust the stack.
bool Parser::skip_value() {
  std::string open;  // the brackets still open, innermost last
  Number number;
  for (;;) {
    char c = peek();
    switch (c) {
      case 'n': eat(); if (!ident("ull")) return false; break;
      case 't': eat(); if (!ident("rue")) return false; break;
      case 'f': eat(); if (!ident("alse")) return false; break;
      case '"': if (!scan_string(nullptr, nullptr)) return false; break;
      case '-':
      case '0' ... '9':
        if (!read_number(number)) {
          // A skipped number is only checked for its form, not for its range.
          if (error_->message() != "number out of range") return false;
          // The range check comes after the cursor has passed the literal, so clearing the error
          // is enough to carry on. The comparison above depends on the exact message set in
          // read_number.
          error_.reset();
        }
        break;
      case '[':
        eat();
        // An empty array is already a complete value and goes on to the closing loop. Otherwise
        // the bracket is recorded and the outer loop reads the first element.
        if (peek() == ']') {
          eat();
          break;
        }
        open.push_back('[');
        continue;
      case '{':
        eat();
        if (peek() == '}') {
          eat();
          break;
        }
        if (at_end()) return fail_eof("EOF while parsing an object");
        if (peek() != '"') return fail_syntax("key must be a string");
        // The first key and its colon are consumed here, so the outer loop always starts at a
        // value, whichever container it is in.
        if (!scan_string(nullptr, nullptr) || !member_colon()) return false;
        open.push_back('{');
        continue;
      default: return at_end() ? fail_eof_value() : fail_syntax("expected value");
    }
    // After a complete value: close what ends here, then find where the next value starts.
    for (;;) {
      if (open.empty()) return true;
      bool has = false;
      // A value has just ended, so first is false and a comma or closing bracket must follow.
      bool first = false;
      if (open.back() == '[') {
        if (!next_element(first, has)) return false;
      } else {
        if (!next_member(first, has)) return false;
        if (has && (!scan_string(nullptr, nullptr) || !member_colon())) return false;
      }
      if (has) break;
      // The container just closed is itself a complete value of its parent, so the loop repeats.
      // In [[1],2] the first "]" pops the inner level, then the comma leads back to the outer loop
      // for the 2.
      open.pop_back();
    }
  }
}

// Keeps the text from the value's first byte to its last, with inner white space but none around
// it. Numbers are not range-checked, so 1e400 is kept as written.
bool Parser::read_raw(RawValue& out) {
  peek();
  const std::size_t start = pos_;
  if (!skip_value()) return false;
  out.text.assign(text_.substr(start, pos_ - start));
  return true;
}

}  // namespace detail
}  // namespace zv::json_reader
