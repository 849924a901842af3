#include "text.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace wp2d {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Powers of ten that are exact in a double.
constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,
                                  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17,
                                  1e18, 1e19, 1e20, 1e21, 1e22};

constexpr int64_t kExponentCap = 1'000'000'000;

}  // namespace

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
