// Locale-free conversion of the numbers that appear in input files and on
// the command line.
#ifndef WP2D_TEXT_H_
#define WP2D_TEXT_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "decimal_fast.h"

namespace wp2d {

// Converts a probability field the way the reader defines it:
//   1. leading white space (space, \t, \n, \v, \f, \r) is skipped;
//   2. the longest run that can form a number is taken: an optional sign,
//      digits with at most one '.', then -- only once a digit was taken --
//      an optional 'e'/'E', an optional sign and digits;
//   3. a complete decimal number gives the correctly rounded double; a
//      magnitude beyond the largest finite double gives +-DBL_MAX, one below
//      the smallest normal double rounds to a subnormal or a signed zero;
//   4. an incomplete run ("", "+", ".", "5e", "1e+") gives 0;
//   5. whatever follows the run is ignored.
// Returns std::nullopt only when nothing but white space is present (the
// field yields no value). Independent of the process locale, and of the
// machine: every target gives the same double for the same text.
std::optional<double> parseProbability(std::string_view field);

// The common shape of a probability field -- digits with at most one '.',
// an optional exponent, no blanks or sign, at most 19 significant digits --
// converted inline. Returns false, touching nothing, for anything else; the
// caller then uses parseProbability, which gives the same value for every field
// this accepts.
inline bool parseSimpleDecimal(const char* p, const char* end, double* out);

// The shape that machine-written probabilities nearly always take -- one
// digit, '.', 1 to 22 digits, possibly followed by a '\r' -- converted with
// few branches, so that fields whose lengths vary from row to row cost no
// mispredictions. Returns false, touching nothing, for anything else (the
// caller then tries parseSimpleDecimal); gives the same value as
// parseProbability for every field it accepts.
// REQUIRES: the kFractionWindow bytes before `end` are readable (they may lie
// before p): 32, and one more for a final '\r'.
inline constexpr int kFractionWindow = decimal_fast::kFractionReadBack;
static_assert(kFractionWindow == 33);
inline bool parseFractionField(const char* p, const char* end, double* out);

// Fields of the shape parseFractionField takes followed by an exponent --
// 'e' or 'E', an optional sign, one to three digits -- as machine-written
// small probabilities come ("6.132539231926233e-07"); the same rules
// otherwise. Gives the same value as parseProbability for every field it
// accepts.
// REQUIRES: the kFractionExponentWindow bytes before `end` are readable.
inline constexpr int kFractionExponentWindow =
    decimal_fast::kFractionExponentReadBack;
inline bool parseFractionExponentField(const char* p, const char* end,
                                       double* out);

// Reads a decimal integer the way formatted stream input does in the classic
// locale: skip leading white space, optional '+' or '-', digits up to the
// first non-digit. No digit gives 0; a value outside int32 saturates to
// INT32_MAX / INT32_MIN.
int32_t parseSampleCount(std::string_view text);

inline bool parseSimpleDecimal(const char* p, const char* end, double* out) {
  using decimal_fast::appendDigits;
  using decimal_fast::isDigit;
  const char* q = p;
  while (q < end && *q == '0') ++q;  // leading zeros carry no digits
  uint64_t mantissa = 0;
  const char* const intDigits = q;
  q = appendDigits(q, end, &mantissa);
  int64_t significant = q - intDigits;
  int64_t fractionDigits = 0;
  if (q < end && *q == '.') {
    const char* const f = ++q;
    if (mantissa == 0) {
      while (q < end && *q == '0') ++q;
    }
    const char* const first = q;
    q = appendDigits(q, end, &mantissa);
    fractionDigits = q - f;
    significant += q - first;
  }
  if (q == p || (q == p + 1 && *p == '.') || significant > 19) return false;
  int64_t exponent = 0;
  if (q < end && (*q == 'e' || *q == 'E')) {
    ++q;
    bool negative = false;
    if (q < end && (*q == '+' || *q == '-')) {
      negative = *q == '-';
      ++q;
    }
    const char* const digits = q;
    for (; q < end && isDigit(*q) && q - digits < 6; ++q) {
      exponent = exponent * 10 + (*q - '0');
    }
    // No digits ("5e") or too many for the fast path: the general way.
    if (q == digits || (q < end && isDigit(*q))) return false;
    if (negative) exponent = -exponent;
  }
  if (mantissa == 0) {
    *out = 0.0;
    return true;
  }
  return decimal_fast::scaleExactly(mantissa, exponent - fractionDigits, out);
}

inline bool parseFractionField(const char* p, const char* end, double* out) {
#if defined(__SSE2__)
  return decimal_fast::parseFractionFieldSse2(p, end, out);
#else
  return decimal_fast::parseFractionFieldScalar(p, end, out);
#endif
}

inline bool parseFractionExponentField(const char* p, const char* end,
                                       double* out) {
#if defined(__SSE2__)
  return decimal_fast::parseFractionExponentFieldSse2(p, end, out);
#else
  return decimal_fast::parseFractionExponentFieldScalar(p, end, out);
#endif
}

}  // namespace wp2d

#endif  // WP2D_TEXT_H_
