/*
 * Turns a double into text in three styles that share one step: the value is broken into its sign,
 * its shortest digits and the place of the decimal point. Two layouts put these together again,
 * with or without an exponent. Each style has its own rule for choosing the layout, for a trailing
 * ".0" and for values that are not finite, which are sorted out before the digits are taken.
 */
#include "src/server_functions/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace zv::server_functions {
namespace {

// value = 0.DIGITS x 10^point, with no trailing zeros in DIGITS.
struct Shortest {
  bool negative = false;
  std::string digits;
  int point = 0;
};

Shortest shortest(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, ec == std::errc{} ? end - buffer : 0);
  Shortest out;
  if (!text.empty() && text.front() == '-') {
    out.negative = true;
    text.remove_prefix(1);
  }
  auto e = text.find('e');
  for (char c : text.substr(0, e))
    if (c != '.') out.digits.push_back(c);
  // to_chars puts the point after the first digit and this form puts it before, hence the 1: 12.5
  // comes as "1.25e+01" and gives digits 125, point 2.
  out.point = std::atoi(std::string(text.substr(e + 1)).c_str()) + 1;
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  if (out.digits == "0") out.point = 1;
  return out;
}

std::string exponent_form(const Shortest& s) {
  std::string out(s.negative ? "-" : "");
  out += s.digits[0];
  if (s.digits.size() > 1) {
    out += '.';
    out += s.digits.substr(1);
  }
  out += 'e';
  out += std::to_string(s.point - 1);
  return out;
}

// Digits with the point placed, zeros added as needed; whole numbers without a fraction.
std::string positional_form(const Shortest& s) {
  std::string out(s.negative ? "-" : "");
  const int n = static_cast<int>(s.digits.size());
  // 0.00125 has digits 125 and point -2, so two zeros go in after "0."; 1200 has digits 12 and
  // point 4, so two zeros follow the digits.
  if (s.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-s.point), '0');
    out += s.digits;
  } else if (s.point >= n) {
    out += s.digits;
    out.append(static_cast<std::size_t>(s.point - n), '0');
  } else {
    out += s.digits.substr(0, static_cast<std::size_t>(s.point));
    out += '.';
    out += s.digits.substr(static_cast<std::size_t>(s.point));
  }
  return out;
}

std::string non_finite(double value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

}  // namespace

std::string json_float(double value) {
  if (!std::isfinite(value)) return "null";
  auto s = shortest(value);
  // 1e-5 has point -4 and stays 0.00001; 1e-6 has point -5 and gets an exponent.
  if (s.point > 16 || s.point <= -5) return exponent_form(s);
  auto out = positional_form(s);
  if (s.point >= static_cast<int>(s.digits.size())) out += ".0";
  return out;
}

std::string plain_float(double value) {
  if (!std::isfinite(value)) return non_finite(value);
  return positional_form(shortest(value));
}

std::string debug_float(double value) {
  if (!std::isfinite(value)) return non_finite(value);
  auto s = shortest(value);
  const double magnitude = std::fabs(value);
  // Zero is kept out of the lower bound, or it would be written 0e0 and not 0.0.
  if (magnitude != 0 && (magnitude < 1e-4 || magnitude >= 1e16)) return exponent_form(s);
  auto out = positional_form(s);
  if (s.point >= static_cast<int>(s.digits.size())) out += ".0";
  return out;
}

}  // namespace zv::server_functions
