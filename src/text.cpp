#include "text.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

namespace wp2d {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

using decimal_fast::appendDigits;
using decimal_fast::isDigit;
using decimal_fast::kExactPow10;
using decimal_fast::scaleExactly;

constexpr int64_t kExponentCap = 1'000'000'000;

std::optional<double> parseProbabilitySlow(std::string_view field) {
  const char* p = field.data();
  const char* const end = p + field.size();
  while (p < end && isSpace(*p)) ++p;
  if (p == end) return std::nullopt;

  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  const char* const digitsStart = p;

  // Mantissa: digits with at most one '.'. Up to 19 significant digits are
  // gathered for the fast path; the decimal exponent of the first non-zero
  // digit tells overflow from underflow when the slow path reports a range
  // error.
  uint64_t mantissa = 0;
  int significant = 0;     // digits gathered into mantissa (after leading 0s)
  bool truncated = false;  // more than 19 significant digits
  int64_t intDigits = 0;
  int64_t fractionDigits = 0;
  int64_t leadExponent = 0;  // decimal exponent of the first non-zero digit
  int64_t intDigitsBeforeLead = -1;
  bool anyDigit = false;
  bool seenPoint = false;
  bool seenNonZero = false;
  for (; p < end; ++p) {
    const char c = *p;
    if (isDigit(c)) {
      anyDigit = true;
      if (c != '0' && !seenNonZero) {
        seenNonZero = true;
        if (seenPoint) {
          leadExponent = -(fractionDigits + 1);
        } else {
          intDigitsBeforeLead = intDigits;
        }
      }
      if (seenPoint) {
        ++fractionDigits;
      } else {
        ++intDigits;
      }
      if (seenNonZero) {
        if (significant < 19) {
          mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
          ++significant;
        } else {
          truncated = true;
        }
      }
    } else if (c == '.' && !seenPoint) {
      seenPoint = true;
    } else {
      break;
    }
  }
  if (intDigitsBeforeLead >= 0) leadExponent = intDigits - 1 - intDigitsBeforeLead;
  if (!anyDigit) return 0.0;  // nothing, a lone sign or a lone '.'

  int64_t exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool expNegative = false;
    if (p < end && (*p == '+' || *p == '-')) {
      expNegative = *p == '-';
      ++p;
    }
    if (p == end || !isDigit(*p)) return 0.0;  // "5e", "1e+": incomplete
    for (; p < end && isDigit(*p); ++p) {
      if (exponent < kExponentCap) exponent = exponent * 10 + (*p - '0');
    }
    if (expNegative) exponent = -exponent;
  }

  if (!seenNonZero) return negative ? -0.0 : 0.0;

  // Fast path: the mantissa and the power of ten are both exact doubles, so
  // one IEEE multiplication or division rounds correctly.
  if (!truncated && mantissa <= (uint64_t{1} << 53)) {
    const int64_t e10 = exponent - fractionDigits;
    if (e10 >= -22 && e10 <= 22) {
      double v = static_cast<double>(mantissa);
      v = e10 < 0 ? v / kExactPow10[-e10] : v * kExactPow10[e10];
      return negative ? -v : v;
    }
  }

  // Slow path: correctly rounded conversion of the taken text without its
  // sign (std::from_chars does not accept a leading '+').
  double value = 0.0;
  const auto [ptr, ec] =
      std::from_chars(digitsStart, p, value, std::chars_format::general);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // Decimal exponent of the leading digit: the position of the first
    // non-zero digit relative to the point, plus the written exponent.
    const int64_t magnitude = leadExponent + exponent;
    value = magnitude >= 0 ? std::numeric_limits<double>::max() : 0.0;
  } else if (ec != std::errc()) {
    value = 0.0;
  }
  return negative ? -value : value;
}

// The first `want` significant digits of a number whose significant digits
// are the runs [intFrom, intTo) and [fractionFrom, fractionTo) (either may be
// empty), as one integer.
uint64_t leadingDigits(const char* intFrom, const char* intTo,
                       const char* fractionFrom, const char* fractionTo,
                       int64_t want) {
  uint64_t m = 0;
  const int64_t fromInt = std::min<int64_t>(want, intTo - intFrom);
  appendDigits(intFrom, intFrom + fromInt, &m);
  const int64_t fromFraction =
      std::min<int64_t>(want - fromInt, fractionTo - fractionFrom);
  appendDigits(fractionFrom, fractionFrom + fromFraction, &m);
  return m;
}

}  // namespace

// The common shape -- [blanks][sign]digits[.digits][e[sign]digits] with a
// small exponent -- is converted here without a library call: with at most
// 19 significant digits exactly, with more from the first 19 when the value
// they start and the next one round alike; everything else, and the rare
// values whose rounding the fast paths cannot settle, go through
// parseProbabilitySlow.
std::optional<double> parseProbability(std::string_view field) {
  const char* p = field.data();
  const char* const end = p + field.size();
  while (p < end && isSpace(*p)) ++p;
  if (p == end) return std::nullopt;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // Leading zeros carry no digits, so they never push a value off the fast
  // path; `digits` counts the significant ones gathered into `mantissa`
  // (which wraps past 19 of them; they are read again then).
  uint64_t mantissa = 0;
  int64_t digits = 0;
  const char* q = p;
  while (q < end && *q == '0') ++q;
  bool anyDigit = q > p;
  const char* const intDigits = q;
  q = appendDigits(q, end, &mantissa);
  const char* const intEnd = q;
  digits = q - intDigits;
  int64_t fractionDigits = 0;
  const char* significant = q;  // the fraction's significant digits
  if (q < end && *q == '.') {
    ++q;
    const char* const f = q;
    if (digits == 0) {
      while (q < end && *q == '0') ++q;
    }
    significant = q;
    q = appendDigits(q, end, &mantissa);
    fractionDigits = q - f;
    digits += q - significant;
  }
  anyDigit = anyDigit || digits > 0 || fractionDigits > 0;
  if (!anyDigit) return parseProbabilitySlow(field);
  int exponent = 0;
  if (q < end && (*q == 'e' || *q == 'E')) {
    const char* e = q + 1;
    bool expNegative = false;
    if (e < end && (*e == '+' || *e == '-')) {
      expNegative = *e == '-';
      ++e;
    }
    if (e == end || !isDigit(*e)) return 0.0;  // "5e", "1e+": incomplete
    for (; e < end && isDigit(*e); ++e) {
      if (exponent > 100000) return parseProbabilitySlow(field);
      exponent = exponent * 10 + (*e - '0');
    }
    if (expNegative) exponent = -exponent;
  }
  if (digits > 19) {
    // The value lies in [m, m + 1) * 10^e10, m its first 19 significant
    // digits: when both ends round to the same double, so does the value.
    const uint64_t m = leadingDigits(intDigits, intEnd, significant, q, 19);
    const int64_t e10 = exponent - fractionDigits + (digits - 19);
    double low, high;
    if (scaleExactly(m, e10, &low) && scaleExactly(m + 1, e10, &high) &&
        low == high) {
      return negative ? -low : low;
    }
    return parseProbabilitySlow(field);
  }
  if (mantissa == 0) return negative ? -0.0 : 0.0;
  const int64_t e10 = exponent - fractionDigits;

  double v;
  if (scaleExactly(mantissa, e10, &v)) return negative ? -v : v;
  return parseProbabilitySlow(field);
}

int32_t parseSampleCount(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end && isSpace(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  if (p == end || !isDigit(*p)) return 0;
  int64_t value = 0;
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  for (; p < end && isDigit(*p); ++p) {
    if (value <= kLimit) value = value * 10 + (*p - '0');
  }
  if (negative) {
    return value >= kLimit ? std::numeric_limits<int32_t>::min()
                           : static_cast<int32_t>(-value);
  }
  return value >= kLimit ? std::numeric_limits<int32_t>::max()
                         : static_cast<int32_t>(value);
}

}  // namespace wp2d
