// Locale-free conversion of the numbers that appear in input files and on
// the command line.
#ifndef WP2D_TEXT_H_
#define WP2D_TEXT_H_

#include <array>
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// field yields no value). Independent of the process locale.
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
inline constexpr int kFractionWindow = 33;
inline bool parseFractionField(const char* p, const char* end, double* out);

// Reads a decimal integer the way formatted stream input does in the classic
// locale: skip leading white space, optional '+' or '-', digits up to the
// first non-digit. No digit gives 0; a value outside int32 saturates to
// INT32_MAX / INT32_MIN.
int32_t parseSampleCount(std::string_view text);

namespace text_internal {

inline constexpr double kExactPow10[] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

inline uint64_t load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Whether all eight bytes of a little-endian load are ASCII digits.
inline bool allDigits8(uint64_t v) {
  return ((v & 0xF0F0F0F0F0F0F0F0ull) |
          (((v + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4)) ==
         0x3333333333333333ull;
}

// The value of eight ASCII digits (first byte most significant).
inline uint64_t parse8(uint64_t v) {
  v -= 0x3030303030303030ull;
  v = (v * 10) + (v >> 8);
  v = (((v & 0x000000FF000000FFull) * 0x000F424000000064ull) +
       (((v >> 16) & 0x000000FF000000FFull) * 0x0000271000000001ull)) >>
      32;
  return v;
}

inline bool isDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// mantissa * 10^e10, correctly rounded, when that can be settled cheaply:
// both operands exact in a double (one rounding), or -- on x86-64 -- both
// exact in the 64-bit significand of the x87 format. One extended operation
// rounds the exact value x to the nearest extended value X; rounding X to
// double then gives the double nearest to x unless X lies exactly halfway
// between two doubles (its 11 bits below double precision are 10000000000):
// a midpoint is itself an extended value and X is within half an extended
// unit of x, so x and X fall on different sides of a midpoint only when X is
// that midpoint. Returns false in that case and when out of range.
inline bool scaleExactly(uint64_t mantissa, int64_t e10, double* out) {
  if (mantissa <= (uint64_t{1} << 53) && e10 >= -22 && e10 <= 22) {
    const double v = static_cast<double>(mantissa);
    *out = e10 < 0 ? v / kExactPow10[-e10] : v * kExactPow10[e10];
    return true;
  }
#if defined(__x86_64__) && LDBL_MANT_DIG == 64
  if (e10 >= -27 && e10 <= 27) {
    static constexpr long double kPow10L[] = {
        1e0L,  1e1L,  1e2L,  1e3L,  1e4L,  1e5L,  1e6L,  1e7L,  1e8L,  1e9L,
        1e10L, 1e11L, 1e12L, 1e13L, 1e14L, 1e15L, 1e16L, 1e17L, 1e18L, 1e19L,
        1e20L, 1e21L, 1e22L, 1e23L, 1e24L, 1e25L, 1e26L, 1e27L};
    const long double m = static_cast<long double>(mantissa);
    const long double x = e10 < 0 ? m / kPow10L[-e10] : m * kPow10L[e10];
    uint64_t significand;
    std::memcpy(&significand, &x, sizeof significand);
    if ((significand & 0x7FF) == 0x400) return false;
    *out = static_cast<double>(x);
    return true;
  }
#endif
  return false;
}

inline constexpr uint64_t kPow10U64[] = {1ull,
                                         10ull,
                                         100ull,
                                         1000ull,
                                         10000ull,
                                         100000ull,
                                         1000000ull,
                                         10000000ull,
                                         100000000ull,
                                         1000000000ull,
                                         10000000000ull,
                                         100000000000ull,
                                         1000000000000ull,
                                         10000000000000ull,
                                         100000000000000ull,
                                         1000000000000000ull,
                                         10000000000000000ull,
                                         100000000000000000ull,
                                         1000000000000000000ull,
                                         10000000000000000000ull};

__extension__ typedef unsigned __int128 Uint128;

// floor(2^(128 + log2) / 5^f) in two halves, log2 being floor(log2(5^f)):
// 1 / 5^f with 128 significant bits, rounded down.
struct Reciprocal {
  uint64_t hi;
  uint64_t lo;
  int log2;
};

inline constexpr int kMaxReciprocal = 22;

constexpr Reciprocal reciprocalOfPow5(int f) {
  uint64_t d = 1;
  for (int i = 0; i < f; ++i) d *= 5;
  const int log2 = 63 - __builtin_clzll(d);
  Uint128 q = 0;
  Uint128 r = 1;
  for (int i = 0; i < 128 + log2; ++i) {  // long division, bit by bit
    r <<= 1;
    q <<= 1;
    if (r >= d) {
      r -= d;
      q |= 1;
    }
  }
  return Reciprocal{static_cast<uint64_t>(q >> 64), static_cast<uint64_t>(q),
                    log2};
}

inline constexpr auto kReciprocals = [] {
  std::array<Reciprocal, kMaxReciprocal + 1> t{};
  for (int f = 0; f <= kMaxReciprocal; ++f) t[f] = reciprocalOfPow5(f);
  return t;
}();

// m / 10^f correctly rounded, by one multiplication with 1 / 5^f (the
// factor 2^-f only moves the exponent). The 128-bit reciprocal is rounded
// down by less than one unit, so the top 128 bits x of the 192-bit product
// are those of the exact product or one less. That decides the 54 bits that
// round to 53 unless every bit of x below them is 1; the call then returns
// false. No exact value in range lies halfway between two doubles (one
// would need 54 significant bits, and m / 10^f = k / 2^f below 10 has at
// most f + 4 of them), so the bit below the 53 settles the rounding.
// REQUIRES: 0 < m < 10^(f + 1), 1 <= f <= kMaxReciprocal.
inline bool multiplyPow10(uint64_t m, int f, double* out) {
  const Reciprocal& r = kReciprocals[f];
  const int zm = __builtin_clzll(m);
  const uint64_t mn = m << zm;
  const Uint128 x = static_cast<Uint128>(mn) * r.hi +
                    ((static_cast<Uint128>(mn) * r.lo) >> 64);
  const auto hi = static_cast<uint64_t>(x >> 64);
  const auto lo = static_cast<uint64_t>(x);
  // x lies in [2^126, 2^128): its top 54 bits start at bit 127 or 126.
  const int top = static_cast<int>(hi >> 63);
  const uint64_t restMask = top ? 0x3FF : 0x1FF;
  if (lo == ~uint64_t{0} && (hi & restMask) == restMask) return false;
  const uint64_t bits54 = hi >> (9 + top);
  const uint64_t mantissa = (bits54 >> 1) + (bits54 & 1);  // in [2^52, 2^53]
  // m / 10^f = (x / 2^64) * 2^(-64 - zm - log2 - f), so mantissa carries the
  // weight 2^e; a carry into 2^53 moves into the exponent field by itself.
  const int e = 74 + top - 64 - zm - r.log2 - f;
  const auto biased = static_cast<uint64_t>(e + 52 + 1023);
  const uint64_t bits = (biased << 52) + mantissa - (uint64_t{1} << 52);
  std::memcpy(out, &bits, sizeof bits);
  return true;
}

// v with its lowest `skip` bytes (0 to 8) replaced by '0'.
inline uint64_t zeroFill8(uint64_t v, int skip) {
  const int shift = 8 * skip;
  const uint64_t keep = shift >= 64 ? 0 : ~uint64_t{0} << shift;
  return (v & keep) | (0x3030303030303030ull & ~keep);
}

}  // namespace text_internal

inline bool parseSimpleDecimal(const char* p, const char* end, double* out) {
  using namespace text_internal;
  const char* q = p;
  while (q < end && *q == '0') ++q;  // leading zeros carry no digits
  uint64_t mantissa = 0;
  const char* const intDigits = q;
  for (; q < end && isDigit(*q); ++q) {
    mantissa = mantissa * 10 + static_cast<uint64_t>(*q - '0');
  }
  int64_t significant = q - intDigits;
  int64_t fractionDigits = 0;
  if (q < end && *q == '.') {
    const char* const f = ++q;
    if (mantissa == 0) {
      while (q < end && *q == '0') ++q;
    }
    const char* const first = q;
    while (end - q >= 8) {
      const uint64_t chunk = load8(q);
      if (!allDigits8(chunk)) break;
      mantissa = mantissa * 100000000 + parse8(chunk);
      q += 8;
    }
    for (; q < end && isDigit(*q); ++q) {
      mantissa = mantissa * 10 + static_cast<uint64_t>(*q - '0');
    }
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
  return scaleExactly(mantissa, exponent - fractionDigits, out);
}

namespace text_internal {

// Whether [p, end) has the shape parseFractionField takes, after a final
// '\r' is dropped from *end; *f is then the number of fraction digits.
inline bool fractionShape(const char* p, const char** end, int* f) {
  if (*end - p > 3 && (*end)[-1] == '\r') --*end;
  const int64_t n = *end - p;
  if (n < 3 || n > kMaxReciprocal + 2 || !isDigit(p[0]) || p[1] != '.') {
    return false;
  }
  *f = static_cast<int>(n - 2);
  return true;
}

// The number "p[0] . fraction" given the fraction's digits as one integer:
// the whole digit is added in unless the sum would leave 64 bits.
inline bool finishFraction(char whole, uint64_t m, int f, double* out) {
  if (whole != '0') {  // a whole part of 1 to 9
    uint64_t scaled;
    if (f > 19 ||
        __builtin_mul_overflow(static_cast<uint64_t>(whole - '0'), kPow10U64[f],
                               &scaled) ||
        __builtin_add_overflow(m, scaled, &m)) {
      return false;
    }
  }
  if (m == 0) {
    *out = 0.0;
    return true;
  }
  return multiplyPow10(m, f, out);
}

// parseFractionField in plain 64-bit arithmetic.
inline bool parseFractionFieldScalar(const char* p, const char* end,
                                     double* out) {
  int f;
  if (!fractionShape(p, &end, &f)) return false;
  // The 24 bytes before end, with the bytes ahead of the fraction read as
  // '0', hold the fraction's digits right-aligned.
  const int skip = 24 - f;
  const uint64_t w0 = zeroFill8(load8(end - 24), skip < 8 ? skip : 8);
  const uint64_t w1 =
      zeroFill8(load8(end - 16), skip < 8 ? 0 : (skip < 16 ? skip - 8 : 8));
  const uint64_t w2 = zeroFill8(load8(end - 8), skip < 16 ? 0 : skip - 16);
  if (!allDigits8(w0) || !allDigits8(w1) || !allDigits8(w2)) return false;
  const uint64_t low = parse8(w1) * 100000000 + parse8(w2);
  uint64_t m;
  if (__builtin_mul_overflow(parse8(w0), uint64_t{10000000000000000}, &m) ||
      __builtin_add_overflow(m, low, &m)) {
    return false;
  }
  return finishFraction(p[0], m, f, out);
}

#if defined(__SSE2__)
// The values of the two 8-digit halves of 16 digit bytes (0 to 9 each, the
// most significant first).
inline void eightDigitHalves(__m128i d, uint64_t* first, uint64_t* second) {
  const __m128i leading = _mm_and_si128(d, _mm_set1_epi16(0x00FF));
  const __m128i trailing = _mm_srli_epi16(d, 8);
  const __m128i pairs =  // 8 lanes of 0..99
      _mm_add_epi16(_mm_mullo_epi16(leading, _mm_set1_epi16(10)), trailing);
  const __m128i quads =  // 4 lanes of 0..9999
      _mm_madd_epi16(pairs, _mm_setr_epi16(100, 1, 100, 1, 100, 1, 100, 1));
  const __m128i eights =  // 2 lanes of 0..99999999
      _mm_add_epi64(_mm_mul_epu32(quads, _mm_set1_epi64x(10000)),
                    _mm_srli_epi64(quads, 32));
  *first = static_cast<uint64_t>(_mm_cvtsi128_si64(eights));
  *second = static_cast<uint64_t>(
      _mm_cvtsi128_si64(_mm_unpackhi_epi64(eights, eights)));
}

// parseFractionField 16 bytes at a time.
inline bool parseFractionFieldSse2(const char* p, const char* end,
                                   double* out) {
  int f;
  if (!fractionShape(p, &end, &f)) return false;
  // The 32 bytes before end, with the bytes ahead of the fraction read as
  // '0', hold the fraction's digits right-aligned; at most 22 of them, so
  // the first 10 bytes are always '0'.
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i firstDigit = _mm_set1_epi8(static_cast<char>(31 - f));
  const __m128i at0 =
      _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i at1 = _mm_add_epi8(at0, _mm_set1_epi8(16));
  const __m128i keep0 = _mm_cmpgt_epi8(at0, firstDigit);
  const __m128i keep1 = _mm_cmpgt_epi8(at1, firstDigit);
  const __m128i v0 =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 32));
  const __m128i v1 =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
  const __m128i d0 = _mm_sub_epi8(
      _mm_or_si128(_mm_and_si128(keep0, v0), _mm_andnot_si128(keep0, zero)),
      zero);
  const __m128i d1 = _mm_sub_epi8(
      _mm_or_si128(_mm_and_si128(keep1, v1), _mm_andnot_si128(keep1, zero)),
      zero);
  // A digit byte is 0..9; anything else is above 9 as an unsigned byte.
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i over =
      _mm_or_si128(_mm_subs_epu8(d0, nine), _mm_subs_epu8(d1, nine));
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(over, _mm_setzero_si128())) != 0xFFFF) {
    return false;
  }
  uint64_t unused, top, middle, low;
  eightDigitHalves(d0, &unused, &top);
  eightDigitHalves(d1, &middle, &low);
  uint64_t m;
  if (__builtin_mul_overflow(top, uint64_t{10000000000000000}, &m) ||
      __builtin_add_overflow(m, middle * 100000000 + low, &m)) {
    return false;
  }
  return finishFraction(p[0], m, f, out);
}
#endif

}  // namespace text_internal

inline bool parseFractionField(const char* p, const char* end, double* out) {
#if defined(__SSE2__)
  return text_internal::parseFractionFieldSse2(p, end, out);
#else
  return text_internal::parseFractionFieldScalar(p, end, out);
#endif
}

}  // namespace wp2d

#endif  // WP2D_TEXT_H_
