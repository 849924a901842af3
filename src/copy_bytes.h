// Copying and loading the short fields that are typical here.
#ifndef WP2D_COPY_BYTES_H_
#define WP2D_COPY_BYTES_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace wp2d {

// memcpy without a library call: whole words, the last one overlapping,
// never touching bytes outside [from, from + n) and [to, to + n).
inline void copyBytes(char* to, const char* from, size_t n) {
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) std::memcpy(to + i, from + i, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
    return;
  }
  for (size_t i = 0; i < n; ++i) to[i] = from[i];
}

// The eight bytes at p as a little-endian integer: p[0] is the lowest byte
// on every machine.
inline uint64_t loadLittle8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap64(v);
  }
  return v;
}

}  // namespace wp2d

#endif  // WP2D_COPY_BYTES_H_
