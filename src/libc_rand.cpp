#include "libc_rand.h"

namespace wp2d {

LibcRandom::LibcRandom() {
  int32_t word = 1;
  state_[0] = 1;
  for (int i = 1; i < kWords; ++i) {
    // 16807 * word mod (2^31 - 1) without overflow (Schrage's method).
    const int32_t hi = word / 127773;
    const int32_t lo = word % 127773;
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

}  // namespace wp2d
