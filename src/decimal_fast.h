// The fast decimal conversions behind text.h: digit loads, exact scaling by
// powers of ten in integer arithmetic, and the fixed-window fraction reader.
// Internal to the number reading in text.h / text.cpp (and their tests);
// everything else calls the functions text.h declares.
//
// Every function here gives the same result on every target: integers are
// read from text in an explicit little-endian order (whatever the machine's
// byte order), 128-bit products are formed from 64-bit halves where the
// compiler has no 128-bit integer type, and the only floating-point
// operations are single IEEE double operations on exact operands (the build
// refuses targets that evaluate them in excess precision).
#ifndef WP2D_DECIMAL_FAST_H_
#define WP2D_DECIMAL_FAST_H_

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "copy_bytes.h"

namespace wp2d::decimal_fast {

inline constexpr double kExactPow10[] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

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

// ---------------------------------------------------------------------------
// Digits, eight at a time.

// The eight bytes at p as a little-endian integer (copy_bytes.h).
using wp2d::loadLittle8;

// Whether all eight bytes of a loadLittle8 word are ASCII digits.
inline bool allDigits8(uint64_t v) {
  return ((v & 0xF0F0F0F0F0F0F0F0ull) |
          (((v + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4)) ==
         0x3333333333333333ull;
}

// The value of eight ASCII digits in a loadLittle8 word (its lowest byte,
// the first in the text, is the most significant digit).
inline uint64_t parse8(uint64_t v) {
  v -= 0x3030303030303030ull;
  v = (v * 10) + (v >> 8);
  v = (((v & 0x000000FF000000FFull) * 0x000F424000000064ull) +
       (((v >> 16) & 0x000000FF000000FFull) * 0x0000271000000001ull)) >>
      32;
  return v;
}

inline bool isDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Appends the run of digits that starts at p (up to the first byte in
// [p, end) that is not a digit) to *mantissa, as mantissa * 10 + digit for
// each, eight at a time while eight digits follow. Returns the end of the
// run. Past 19 digits the mantissa wraps modulo 2^64: callers count the
// digits and do not use it then.
inline const char* appendDigits(const char* p, const char* end,
                                uint64_t* mantissa) {
  uint64_t m = *mantissa;
  while (end - p >= 8) {
    const uint64_t chunk = loadLittle8(p);
    if (!allDigits8(chunk)) break;
    m = m * 100000000 + parse8(chunk);
    p += 8;
  }
  for (; p < end && isDigit(*p); ++p) {
    m = m * 10 + static_cast<uint64_t>(*p - '0');
  }
  *mantissa = m;
  return p;
}

// ---------------------------------------------------------------------------
// 128-bit products.

struct Uint128 {
  uint64_t hi;
  uint64_t lo;
};

// a * b from 32-bit halves; the same value as multiply64 on every target.
constexpr Uint128 multiply64Portable(uint64_t a, uint64_t b) {
  const uint64_t a0 = a & 0xFFFFFFFFu;
  const uint64_t a1 = a >> 32;
  const uint64_t b0 = b & 0xFFFFFFFFu;
  const uint64_t b1 = b >> 32;
  const uint64_t p00 = a0 * b0;
  const uint64_t p01 = a0 * b1;
  const uint64_t p10 = a1 * b0;
  const uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) +
                          (p10 & 0xFFFFFFFFu);  // below 3 * 2^32
  return Uint128{a1 * b1 + (p01 >> 32) + (p10 >> 32) + (middle >> 32),
                 (middle << 32) | (p00 & 0xFFFFFFFFu)};
}

// a * b, exact in 128 bits.
constexpr Uint128 multiply64(uint64_t a, uint64_t b) {
#if defined(__SIZEOF_INT128__)
  __extension__ typedef unsigned __int128 Wide;
  const Wide p = static_cast<Wide>(a) * b;
  return Uint128{static_cast<uint64_t>(p >> 64), static_cast<uint64_t>(p)};
#else
  return multiply64Portable(a, b);
#endif
}

// ---------------------------------------------------------------------------
// Exact scaling by powers of ten.
//
// m * 10^e = m * 5^e * 2^e: the power of two only moves the exponent, so
// what must be rounded is m * 5^e (e >= 0: an exact 128-bit integer) or
// m / 5^f (f = -e > 0: a product with a 128-bit reciprocal of 5^f).

// The largest power of five below 2^64 is 5^27.
inline constexpr int kMaxPow5 = 27;

inline constexpr auto kPow5U64 = [] {
  std::array<uint64_t, kMaxPow5 + 1> t{};
  t[0] = 1;
  for (int i = 1; i <= kMaxPow5; ++i) t[i] = t[i - 1] * 5;
  return t;
}();

// floor(2^(128 + log2) / 5^f) in two halves, log2 being floor(log2(5^f)):
// 1 / 5^f with 128 significant bits, rounded down.
struct Reciprocal {
  uint64_t hi;
  uint64_t lo;
  int log2;
};

// REQUIRES: 1 <= f <= kMaxPow5.
constexpr Reciprocal reciprocalOfPow5(int f) {
  const uint64_t d = kPow5U64[f];
  const int log2 = 63 - std::countl_zero(d);
  // Long division, bit by bit: d < 2^63, so 2 * r never leaves 64 bits.
  uint64_t hi = 0;
  uint64_t lo = 0;
  uint64_t r = 1;
  for (int i = 0; i < 128 + log2; ++i) {
    r <<= 1;
    hi = (hi << 1) | (lo >> 63);
    lo <<= 1;
    if (r >= d) {
      r -= d;
      lo |= 1;
    }
  }
  return Reciprocal{hi, lo, log2};
}

inline constexpr auto kReciprocals = [] {
  std::array<Reciprocal, kMaxPow5 + 1> t{};
  for (int f = 1; f <= kMaxPow5; ++f) t[f] = reciprocalOfPow5(f);
  return t;
}();

// The double with the 53-bit significand `mantissa` (in [2^52, 2^53], a
// value of 2^53 from rounding up carries into the exponent by itself) times
// 2^e. REQUIRES: the result is a normal double.
inline double composeDouble(uint64_t mantissa, int e) {
  const auto biased = static_cast<uint64_t>(e + 52 + 1023);
  const uint64_t bits = (biased << 52) + mantissa - (uint64_t{1} << 52);
  double out;
  std::memcpy(&out, &bits, sizeof bits);
  return out;
}

// p * 2^e correctly rounded (ties to even): p's top 53 bits, rounded on
// the bits below them. REQUIRES: p > 0 and the result a normal double.
inline double roundToDouble(Uint128 p, int e) {
  // The top 64 bits of p, and whether any bit below them is set.
  int shift;  // p = top * 2^shift + rest
  uint64_t top;
  bool sticky;
  if (p.hi == 0) {
    const int z = std::countl_zero(p.lo);
    top = p.lo << z;
    shift = -z;
    sticky = false;
  } else {
    const int z = std::countl_zero(p.hi);
    top = z == 0 ? p.hi : (p.hi << z) | (p.lo >> (64 - z));
    shift = 64 - z;
    sticky = (p.lo << z) != 0;
  }
  // top has its highest bit set: keep 53 bits, round on the 11 below.
  const uint64_t below = top & 0x7FF;
  uint64_t mantissa = top >> 11;
  if (below > 0x400 || (below == 0x400 && (sticky || (mantissa & 1) != 0))) {
    ++mantissa;
  }
  return composeDouble(mantissa, shift + 11 + e);
}

// m / 10^f correctly rounded, by one multiplication with 1 / 5^f (the
// factor 2^-f only moves the exponent). The 128-bit reciprocal is rounded
// down by less than one unit, so the top 128 bits x of the 192-bit product
// are those of the exact product or one less -- and less than the exact
// product whenever that is a whole number, as 1 / 5^f has no finite binary
// form. That decides the 54 bits that round to 53, and so the rounding,
// unless every bit of x below them is 1. Then the exact value either lies
// a hair away from a rounding boundary, and the call returns false, or it
// has a finite binary form (5^f divides m; x ends in 0 and ones, also when
// the value lies exactly halfway between two doubles) and is rounded from
// the integer m / 5^f.
// REQUIRES: m > 0, 1 <= f <= kMaxPow5.
inline bool divideByPow10(uint64_t m, int f, double* out) {
  const Reciprocal& r = kReciprocals[f];
  const int zm = std::countl_zero(m);
  const uint64_t mn = m << zm;
  const Uint128 high = multiply64(mn, r.hi);
  const uint64_t carry = multiply64(mn, r.lo).hi;
  const uint64_t lo = high.lo + carry;
  const uint64_t hi = high.hi + (lo < carry ? 1 : 0);
  // x lies in [2^126, 2^128): its top 54 bits start at bit 127 or 126.
  const int top = static_cast<int>(hi >> 63);
  const uint64_t restMask = top ? 0x3FF : 0x1FF;
  if (lo == ~uint64_t{0} && (hi & restMask) == restMask) {
    if (m % kPow5U64[f] != 0) return false;
    *out = roundToDouble(Uint128{0, m / kPow5U64[f]}, -f);
    return true;
  }
  const uint64_t bits54 = hi >> (9 + top);
  const uint64_t mantissa = (bits54 >> 1) + (bits54 & 1);  // in [2^52, 2^53]
  // m / 10^f = (x / 2^64) * 2^(-64 - zm - log2 - f), so mantissa carries the
  // weight 2^e.
  *out = composeDouble(mantissa, 74 + top - 64 - zm - r.log2 - f);
  return true;
}

// m * 10^e correctly rounded: the exact 128-bit product m * 5^e, rounded,
// times 2^e. REQUIRES: m > 0, 0 <= e <= kMaxPow5.
inline double multiplyByPow10(uint64_t m, int e) {
  return roundToDouble(multiply64(m, kPow5U64[e]), e);
}

// mantissa * 10^e10, correctly rounded, when that can be settled cheaply:
// both operands exact in a double (one IEEE operation, one rounding), or
// the exact integer paths above for a mantissa of up to 64 bits and
// |e10| <= kMaxPow5 (results between 1e-27 and 2e46, all normal). Returns
// false when e10 is out of that range, and in the rare case divideByPow10
// declines (about one value in 2^73). The same on every target.
inline bool scaleExactly(uint64_t mantissa, int64_t e10, double* out) {
  if (mantissa <= (uint64_t{1} << 53) && e10 >= -22 && e10 <= 22) {
    const double v = static_cast<double>(mantissa);
    *out = e10 < 0 ? v / kExactPow10[-e10] : v * kExactPow10[e10];
    return true;
  }
  if (mantissa == 0 || e10 < -kMaxPow5 || e10 > kMaxPow5) return false;
  if (e10 < 0) return divideByPow10(mantissa, static_cast<int>(-e10), out);
  *out = multiplyByPow10(mantissa, static_cast<int>(e10));
  return true;
}

// ---------------------------------------------------------------------------
// Fields of the form "d.ddd", read through a fixed window before their end.

// The most fraction digits a fraction field may have.
inline constexpr int kMaxFractionDigits = 22;
// How far before a field's end the fraction readers load: 32 bytes, and one
// more when a final '\r' is dropped.
inline constexpr int kFractionReadBack = 33;

// v (a loadLittle8 word) with its lowest `skip` bytes (0 to 8) replaced by
// '0'.
inline uint64_t zeroFill8(uint64_t v, int skip) {
  const int shift = 8 * skip;
  const uint64_t keep = shift >= 64 ? 0 : ~uint64_t{0} << shift;
  return (v & keep) | (0x3030303030303030ull & ~keep);
}

// Whether [p, end) has the shape of a fraction field, after a final '\r' is
// dropped from *end; *f is then the number of fraction digits.
inline bool fractionShape(const char* p, const char** end, int* f) {
  if (*end - p > 3 && (*end)[-1] == '\r') --*end;
  const auto n = static_cast<int64_t>(*end - p);
  if (n < 3 || n > kMaxFractionDigits + 2 || !isDigit(p[0]) || p[1] != '.') {
    return false;
  }
  *f = static_cast<int>(n - 2);
  return true;
}

// Adds the whole digit of "whole . fraction" to *m, the fraction's f
// digits as one integer: false when the sum would leave 64 bits.
inline bool addWholeDigit(char whole, int f, uint64_t* m) {
  if (whole == '0') return true;
  uint64_t scaled;  // a whole part of 1 to 9
  return f <= 19 &&
         !__builtin_mul_overflow(static_cast<uint64_t>(whole - '0'),
                                 kPow10U64[f], &scaled) &&
         !__builtin_add_overflow(*m, scaled, m);
}

// The number "whole . fraction" given the fraction's f digits as one
// integer: the whole digit is added in unless the sum would leave 64 bits.
inline bool finishFraction(char whole, uint64_t m, int f, double* out) {
  if (!addWholeDigit(whole, f, &m)) return false;
  if (m == 0) {
    *out = 0.0;
    return true;
  }
  return divideByPow10(m, f, out);
}

// The f fraction digits that end at `end` (1 <= f <= kMaxFractionDigits)
// as one integer, in plain 64-bit arithmetic; false when a byte there is no
// digit or the value leaves 64 bits.
inline bool fractionDigitsScalar(const char* end, int f, uint64_t* out) {
  // The 24 bytes before end, with the bytes ahead of the fraction read as
  // '0', hold the fraction's digits right-aligned.
  const int skip = 24 - f;
  const uint64_t w0 = zeroFill8(loadLittle8(end - 24), skip < 8 ? skip : 8);
  const uint64_t w1 = zeroFill8(loadLittle8(end - 16),
                                skip < 8 ? 0 : (skip < 16 ? skip - 8 : 8));
  const uint64_t w2 =
      zeroFill8(loadLittle8(end - 8), skip < 16 ? 0 : skip - 16);
  if (!allDigits8(w0) || !allDigits8(w1) || !allDigits8(w2)) return false;
  const uint64_t low = parse8(w1) * 100000000 + parse8(w2);
  uint64_t m;
  if (__builtin_mul_overflow(parse8(w0), uint64_t{10000000000000000}, &m) ||
      __builtin_add_overflow(m, low, &m)) {
    return false;
  }
  *out = m;
  return true;
}

// The fraction field reader in plain 64-bit arithmetic.
inline bool parseFractionFieldScalar(const char* p, const char* end,
                                     double* out) {
  int f;
  uint64_t m;
  return fractionShape(p, &end, &f) && fractionDigitsScalar(end, f, &m) &&
         finishFraction(p[0], m, f, out);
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
  // A store rather than a move to a 64-bit register, which only x86-64 has.
  uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), eights);
  *first = lanes[0];
  *second = lanes[1];
}

// 32 bytes of 0, then 32 of 0xFF: the 32 bytes from kKeepDigits + f mark
// the last f bytes of a 32-byte window.
inline constexpr auto kKeepDigits = [] {
  std::array<unsigned char, 64> t{};
  for (size_t i = 32; i < t.size(); ++i) t[i] = 0xFF;
  return t;
}();

// fractionDigitsScalar, 16 bytes at a time.
inline bool fractionDigitsSse2(const char* end, int f, uint64_t* out) {
  // The 32 bytes before end, with the bytes ahead of the fraction read as
  // '0' (digit 0), hold the fraction's digits right-aligned; at most 22 of
  // them, so the first 10 bytes are always 0.
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i keep0 = _mm_loadu_si128(
      reinterpret_cast<const __m128i*>(kKeepDigits.data() + f));
  const __m128i keep1 = _mm_loadu_si128(
      reinterpret_cast<const __m128i*>(kKeepDigits.data() + f + 16));
  const __m128i v0 =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 32));
  const __m128i v1 =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
  const __m128i d0 = _mm_and_si128(_mm_sub_epi8(v0, zero), keep0);
  const __m128i d1 = _mm_and_si128(_mm_sub_epi8(v1, zero), keep1);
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
  *out = m;
  return true;
}

// The fraction field reader, 16 bytes at a time.
inline bool parseFractionFieldSse2(const char* p, const char* end,
                                   double* out) {
  int f;
  uint64_t m;
  return fractionShape(p, &end, &f) && fractionDigitsSse2(end, f, &m) &&
         finishFraction(p[0], m, f, out);
}
#endif

// ---------------------------------------------------------------------------
// Fields of the form "d.ddd" followed by an exponent, such as "6.25e-07".

// How far before a field's end the readers of fields with an exponent load:
// kFractionReadBack before the end of "d.ddd", which lies up to 5 bytes
// before the field's end (an exponent "e-123" and a final '\r' after it).
inline constexpr int kFractionExponentReadBack = kFractionReadBack + 5;

// Splits [p, *end) into "d.ddd" and an exponent of 'e' or 'E', an optional
// sign and one to three digits, after a final '\r' is dropped: *end becomes
// the end of "d.ddd", of f fraction digits, and *exponent the exponent's
// value. False for a field of any other shape.
inline bool fractionExponentShape(const char* p, const char** end, int* f,
                                  int* exponent) {
  const char* q = *end;
  if (q - p > 3 && q[-1] == '\r') --q;
  int value = 0;
  int digits = 0;
  for (int scale = 1; digits < 3 && q > p && isDigit(q[-1]);
       ++digits, scale *= 10) {
    value += (q[-1] - '0') * scale;
    --q;
  }
  if (digits == 0 || q - p < 2) return false;
  if (q[-1] == '-' || q[-1] == '+') {
    if (q[-1] == '-') value = -value;
    --q;
  }
  if (q - p < 4 || (q[-1] != 'e' && q[-1] != 'E')) return false;
  --q;
  const auto n = static_cast<int64_t>(q - p);
  if (n > kMaxFractionDigits + 2 || !isDigit(p[0]) || p[1] != '.') {
    return false;
  }
  *end = q;
  *f = static_cast<int>(n - 2);
  *exponent = value;
  return true;
}

// "whole . fraction" times 10^exponent, the fraction's f digits given as one
// integer: false when the whole digit would take it out of 64 bits, or when
// the scaling declines. A negative power of ten within reach is divided by
// the exact path whatever the mantissa, as finishFraction does: the choice
// scaleExactly makes by the mantissa's size would mispredict on about half
// of machine-written fields.
inline bool finishFractionExponent(char whole, uint64_t m, int f, int exponent,
                                   double* out) {
  if (!addWholeDigit(whole, f, &m)) return false;
  if (m == 0) {
    *out = 0.0;
    return true;
  }
  const int64_t e10 = int64_t{exponent} - f;
  if (e10 < 0 && e10 >= -kMaxPow5) {
    return divideByPow10(m, static_cast<int>(-e10), out);
  }
  return scaleExactly(m, e10, out);
}

// The reader of fields with an exponent in plain 64-bit arithmetic.
inline bool parseFractionExponentFieldScalar(const char* p, const char* end,
                                             double* out) {
  int f, exponent;
  uint64_t m;
  return fractionExponentShape(p, &end, &f, &exponent) &&
         fractionDigitsScalar(end, f, &m) &&
         finishFractionExponent(p[0], m, f, exponent, out);
}

#if defined(__SSE2__)
// The reader of fields with an exponent, 16 bytes at a time.
inline bool parseFractionExponentFieldSse2(const char* p, const char* end,
                                           double* out) {
  int f, exponent;
  uint64_t m;
  return fractionExponentShape(p, &end, &f, &exponent) &&
         fractionDigitsSse2(end, f, &m) &&
         finishFractionExponent(p[0], m, f, exponent, out);
}
#endif

}  // namespace wp2d::decimal_fast

#endif  // WP2D_DECIMAL_FAST_H_
