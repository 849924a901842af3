// The reproducible random generator used by the sampler.
#ifndef WP2D_LIBC_RAND_H_
#define WP2D_LIBC_RAND_H_

#include <cstdint>

namespace wp2d {

// An additive lagged-Fibonacci generator with 31 words of state and a
// separation of 3, started the way the GNU C library starts `rand()` in a
// process that never seeds it (as if seeded with 1). It yields exactly the
// sequence of that `rand()`: 1804289383, 846930886, 1681692777, ... on every
// platform and with every C library, so a run's draws never depend on where
// it runs.
//
// Seeding: r[0] = 1, r[i] = 16807 * r[i-1] mod (2^31 - 1) for i in 1..30,
// r[31..33] = r[0..2]; from then on r[i] = r[i-31] + r[i-3] mod 2^32. The
// first 310 words after r[33] are discarded; each output is r[i] >> 1, a
// value in 0 .. 2^31 - 1.
class LibcRandom {
 public:
  LibcRandom();

  // The next value of the sequence, in 0 .. 2147483647.
  uint32_t next() {
    const uint32_t v = state_[front_] += state_[rear_];
    if (++front_ == kWords) front_ = 0;
    if (++rear_ == kWords) rear_ = 0;
    return v >> 1;
  }

  // Skips n values.
  void discard(uint64_t n) {
    while (n-- > 0) next();
  }
  void jump(uint64_t n) { discard(n); }

 private:
  static constexpr int kWords = 31;
  uint32_t state_[kWords];
  int front_;  // index of r[i-31] (overwritten by r[i])
  int rear_;   // index of r[i-3]
};

}  // namespace wp2d

#endif  // WP2D_LIBC_RAND_H_
