/*
 * Turns a 32-bit float into text by first reducing it to sign, significant digits and decimal
 * exponent, then laying those digits out again. Both public functions handle NaN and infinity
 * before that step, since the decomposition expects a finite value. They share the plain decimal
 * layout and differ in the forced fraction and the exponent form.
 */
#include "config/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace orvane::config {
namespace {

// A finite float as its shortest round-trip digits: value = 0.d1d2d3... x 10^(exponent + 1),
// i.e. d1 is the digit of 10^exponent.
struct Shortest {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros, except "0" for zero
  int exponent = 0;
};

Shortest shortest(float v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, ec == std::errc() ? static_cast<size_t>(end - buf) : 0);
  Shortest s;
  if (!text.empty() && text.front() == '-') {
    s.negative = true;
    text.remove_prefix(1);
  }
  size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') s.digits.push_back(c);
  }
  if (e != std::string_view::npos) {
    std::string_view exp = text.substr(e + 1);
    // from_chars takes no leading plus sign, so "+08" is cut to "08" before it is read as 8; a
    // minus sign is accepted.
    if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
    std::from_chars(exp.data(), exp.data() + exp.size(), s.exponent);
  }
  while (s.digits.size() > 1 && s.digits.back() == '0') s.digits.pop_back();
  if (s.digits.empty()) s.digits.push_back('0');
  return s;
}

std::string non_finite(float v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

// Plain decimal of `s`; with `force_fraction` an integer gets ".0".
std::string plain(const Shortest& s, bool force_fraction) {
  std::string out = s.negative ? "-" : "";
  const int n = static_cast<int>(s.digits.size());
  // 6e-7 has digits "6" and exponent -7, so six zeros follow "0." and the result is 0.0000006.
  if (s.exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-s.exponent - 1), '0');
    out += s.digits;
    return out;
  }
  // All digits lie left of the point: 4.9e8 has digits "49" and exponent 8, so 8 + 1 - 2 = 7 zeros
  // are appended.
  if (n <= s.exponent + 1) {
    out += s.digits;
    out.append(static_cast<size_t>(s.exponent + 1 - n), '0');
    if (force_fraction) out += ".0";
    return out;
  }
  out.append(s.digits, 0, static_cast<size_t>(s.exponent + 1));
  out += '.';
  out.append(s.digits, static_cast<size_t>(s.exponent + 1));
  return out;
}

}  // namespace

std::string float_display(float v) {
  if (!std::isfinite(v)) return non_finite(v);
  return plain(shortest(v), false);
}

std::string float_debug(float v) {
  if (!std::isfinite(v)) return non_finite(v);
  Shortest s = shortest(v);
  float mag = std::fabs(v);
  // Zero is kept out of the exponent form, so it prints as 0.0.
  if ((mag != 0.0f && mag < 1e-4f) || mag >= 1e16f) {
    std::string out = s.negative ? "-" : "";
    out += s.digits.front();
    if (s.digits.size() > 1) {
      out += '.';
      out.append(s.digits, 1);
    }
    out += 'e';
    out += std::to_string(s.exponent);
    return out;
  }
  return plain(s, true);
}

}  // namespace orvane::config
