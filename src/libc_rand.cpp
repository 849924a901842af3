#include "libc_rand.h"

#include <array>
#include <bit>
#include <cstddef>

namespace wp2d {

namespace {

constexpr int kDegree = 31;  // of the characteristic polynomial

// A polynomial of degree < 31 over Z/2^32, lowest coefficient first. The
// arithmetic below runs in uint64_t, whose wrap-around mod 2^64 keeps every
// value right mod 2^32, and truncates at the end; so no step depends on the
// width of int.
using Poly = std::array<uint32_t, kDegree>;

// p * x mod P, with x^31 = x^28 + 1.
void timesX(Poly* p) {
  const uint32_t top = (*p)[kDegree - 1];
  for (int j = kDegree - 1; j > 0; --j) (*p)[j] = (*p)[j - 1];
  (*p)[0] = top;
  (*p)[28] = static_cast<uint32_t>(uint64_t{(*p)[28]} + top);
}

// p * p mod P.
Poly square(const Poly& p) {
  uint64_t product[2 * kDegree - 1] = {};
  for (size_t i = 0; i < kDegree; ++i) {
    const uint64_t pi = p[i];
    product[i + i] += pi * pi;
    for (size_t j = i + 1; j < kDegree; ++j) product[i + j] += 2 * pi * p[j];
  }
  // x^d = x^(d-3) + x^(d-31) for d >= 31, from the top down.
  for (int d = 2 * kDegree - 2; d >= kDegree; --d) {
    product[d - 3] += product[d];
    product[d - kDegree] += product[d];
  }
  Poly out;
  for (int j = 0; j < kDegree; ++j) out[j] = static_cast<uint32_t>(product[j]);
  return out;
}

}  // namespace

LibcRandom::LibcRandom(uint32_t seed) {
  if (seed == 0) seed = 1;
  state_[0] = seed;
  // The C library's running word is a 32-bit signed integer.
  int64_t word =
      seed < 0x80000000u ? int64_t{seed} : int64_t{seed} - 0x100000000;
  for (int i = 1; i < kWords; ++i) {
    // 16807 * word mod (2^31 - 1) without overflow (Schrage's method).
    const int64_t hi = word / 127773;
    const int64_t lo = word % 127773;
    word = 16807 * lo - 2836 * hi;
    if (word < 0) word += 2147483647;
    state_[i] = static_cast<uint32_t>(word);
  }
  // The ring holds the last 31 words; the word about to be replaced is
  // r[i-31] and r[i-3] sits 28 places after it (3 places before it).
  front_ = 3;
  rear_ = 0;
  for (int i = 0; i < 310; ++i) next();
}

void LibcRandom::jump(uint64_t n) {
  if (n == 0) return;
  // x^n mod P, from the top bit of n down.
  Poly power{};
  power[0] = 1;
  for (int bit = static_cast<int>(std::bit_width(n)) - 1; bit >= 0; --bit) {
    power = square(power);
    if ((n >> bit) & 1) timesX(&power);
  }
  // The window r[k .. k+30], oldest first, and from it r[k+n .. k+n+30].
  uint32_t window[kWords];
  for (int j = 0; j < kWords; ++j) window[j] = state_[(front_ + j) % kWords];
  uint32_t ahead[kWords];
  for (int m = 0; m < kWords; ++m) {
    uint64_t sum = 0;
    for (int j = 0; j < kWords; ++j) sum += uint64_t{power[j]} * window[j];
    ahead[m] = static_cast<uint32_t>(sum);
    timesX(&power);
  }
  for (int j = 0; j < kWords; ++j) state_[(front_ + j) % kWords] = ahead[j];
}

}  // namespace wp2d
