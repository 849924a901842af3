// The reproducible random generator used by the sampler.
#ifndef WP2D_LIBC_RAND_H_
#define WP2D_LIBC_RAND_H_

#include <cstdint>

namespace wp2d {

// An additive lagged-Fibonacci generator with 31 words of state and a
// separation of 3, started the way the GNU C library starts `rand()` after
// `srand(seed)` (a process that never seeds it behaves as if seeded with 1).
// It yields exactly the sequence of that `rand()` on x86-64 Linux --
// 1804289383, 846930886, 1681692777, ... for seed 1 -- on every platform
// and with every C library, so a run's draws never depend on where it runs.
//
// Seeding: r[0] = seed (a seed of 0 is taken as 1), r[i] = 16807 * r[i-1]
// mod (2^31 - 1) for i in 1..30, r[31..33] = r[0..2]; from then on
// r[i] = r[i-31] + r[i-3] mod 2^32. The first 310 words after r[33] are
// discarded; each output is r[i] >> 1, a value in 0 .. 2^31 - 1.
//
// The C library computes r[1..30] with Schrage's method (hi = word / 127773,
// lo = word % 127773, word = 16807 * lo - 2836 * hi, plus 2^31 - 1 if
// negative) on a word it keeps as a 32-bit signed integer. So a seed of 2^31
// or more starts that word at seed - 2^32, and its r[1..30] are not 16807^i *
// seed mod (2^31 - 1); r[0] keeps the seed's bits. The constructor repeats
// this with explicit 64-bit arithmetic, which gives the same words on every
// platform, whatever its word size or byte order.
//
// Jumping ahead. The words satisfy r[k+31] = r[k+28] + r[k] over the ring
// Z/2^32 (uint32_t arithmetic), a linear recurrence with the characteristic
// polynomial P(x) = x^31 - x^28 - 1. Writing E for the shift (E r)[k] =
// r[k+1], P(E) r = 0. P is monic, so for any n the division
// x^n = Q(x) P(x) + R(x) with deg R < 31 works over Z/2^32 as over any
// commutative ring, and E^n r = R(E) r:
//
//   r[k+n] = c_0 r[k] + c_1 r[k+1] + ... + c_30 r[k+30]   (mod 2^32),
//
// where c_j are the coefficients of R = x^n mod P. R is found by squaring
// and multiplying by x, reducing each product with x^31 = x^28 + 1 -- about
// log2(n) squarings of 31 x 31 coefficient products. The next window,
// r[k+n .. k+n+30], uses x^(n+1) .. x^(n+30) mod P, each one multiplication
// by x of the one before: O(31^2 log n) in all, and exact, since every
// operation is taken mod 2^32.
class LibcRandom {
 public:
  // The sequence of the C library's rand() after srand(seed).
  explicit LibcRandom(uint32_t seed = 1);

  // The next value of the sequence, in 0 .. 2147483647.
  uint32_t next() {
    const uint32_t v = state_[front_] += state_[rear_];
    if (++front_ == kWords) front_ = 0;
    if (++rear_ == kWords) rear_ = 0;
    return v >> 1;
  }

  // Advances the generator as if next() had been called n times, in
  // O(31^2 log n) time (see above).
  void jump(uint64_t n);

  // Skips n values: the same as jump(n). Short skips step, which is faster
  // than a jump for them.
  void discard(uint64_t n) {
    if (n >= kJumpFrom) {
      jump(n);
      return;
    }
    while (n-- > 0) next();
  }

 private:
  static constexpr int kWords = 31;
  // From this many values on, discard() jumps instead of stepping.
  static constexpr uint64_t kJumpFrom = 8192;

  uint32_t state_[kWords];
  // The ring holds the last 31 words r[i-31 .. i-1], oldest at front_, and
  // the next call overwrites r[i-31] with r[i].
  int front_;  // index of r[i-31] (overwritten by r[i])
  int rear_;   // index of r[i-3]
};

}  // namespace wp2d

#endif  // WP2D_LIBC_RAND_H_
