/*
 * Turns doubles into text and rounds them through that text. Both layouts rest on std::to_chars,
 * which ignores the locale, so the decimal point is a dot everywhere. shortest_repr takes the
 * shortest round-trip digits and places the point itself, while printf_g and printf_f share one
 * helper that differs only in format. round_decimals reads printf_f's text back into a double.
 */
#include "base/numtext.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace core::numtext {

std::string shortest_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // Shortest round-trip digits in scientific form, e.g. "-1.5e+16".
  char buf[64];
  // Without a precision argument to_chars yields the fewest digits that read back as the same
  // double, at most 24 characters here, so the buffer cannot run out.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);

  std::string out;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  const int exp10 = std::atoi(sci.c_str() + e + 1);  // value = d.ddd x 10^exp10
  const int decpt = exp10 + 1;                          // value = 0.dddd x 10^decpt

  // decpt is one more than the scientific exponent: 1e-05 has decpt -4 and stays scientific,
  // 0.0001 has -3 and becomes "0." + "000" + "1".
  if (decpt <= -4 || decpt > 16) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out.push_back(exp10 < 0 ? '-' : '+');
    const int a = std::abs(exp10);
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
  } else if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += digits;
  } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
    // A whole number: 2.5e+01 gives digits "25" and decpt 2, so no zeros are added and ".0" marks
    // it as floating point.
    out += digits;
    out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(decpt));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(decpt));
  }
  return out;
}

namespace {

// Writes a non-finite value; false for finite ones.
bool append_non_finite(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "nan";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
  } else {
    return false;
  }
  return true;
}

std::string to_chars_text(double value, std::chars_format format, int precision) {
  std::string out;
  if (append_non_finite(out, value)) return out;
  // %.16g needs at most 23 characters; %.Nf of 1e308 needs 309 digits plus decimals.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, format, precision);
  // Reached when the text outgrows the buffer, as 1e308 with 100 decimals would (410 characters).
  if (res.ec != std::errc()) throw std::system_error(std::make_error_code(res.ec), "number text");
  return std::string(buf, res.ptr);
}

}  // namespace

std::string printf_g(double value, int precision) {
  return to_chars_text(value, std::chars_format::general, precision);
}

std::string printf_f(double value, int decimals) {
  return to_chars_text(value, std::chars_format::fixed, decimals);
}

double round_decimals(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  // Going through decimal text avoids the extra rounding error of scaling by a power of ten and
  // dividing again.
  const std::string text = printf_f(value, decimals);
  double rounded = 0;
  std::from_chars(text.data(), text.data() + text.size(), rounded);
  return rounded;
}

}  // namespace core::numtext
