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

// A text that findByte will search, fetched ahead, is fetched as its first
// kSearchFetch bytes: the two cache lines a short text may lie across, as
// findByte reads it a word at a time.
inline constexpr size_t kSearchFetch = 32;

// Where the first byte `b` at or after p lies, for a byte known to come
// (rawmemchr's contract) a few bytes on, as after every dim2 text. A word at
// a time, each word read only when it lies within p's page: the bytes
// after the one found may lie beyond the text, but never on a page that
// could be unmapped. The address sanitizer would take those for overflows.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WP2D_NO_SANITIZE_ADDRESS __attribute__((no_sanitize("address")))
#endif
#endif
#if !defined(WP2D_NO_SANITIZE_ADDRESS) && defined(__SANITIZE_ADDRESS__)
#define WP2D_NO_SANITIZE_ADDRESS __attribute__((no_sanitize_address))
#endif
#ifndef WP2D_NO_SANITIZE_ADDRESS
#define WP2D_NO_SANITIZE_ADDRESS
#endif
WP2D_NO_SANITIZE_ADDRESS inline const char* findByte(const char* p, char b) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHighs = 0x8080808080808080u;
  constexpr uintptr_t kPage = 4096;
  const uint64_t pattern = kOnes * static_cast<unsigned char>(b);
  for (;;) {
    if ((reinterpret_cast<uintptr_t>(p) & (kPage - 1)) <= kPage - 8) {
      // A zero byte of v is a byte equal to b; the lowest flag set marks
      // the first of them (those above it may be false).
      const uint64_t v = loadLittle8(p) ^ pattern;
      const uint64_t hit = (v - kOnes) & ~v & kHighs;
      if (hit != 0) return p + (std::countr_zero(hit) >> 3);
      p += 8;
    } else {
      if (*p == b) return p;
      ++p;
    }
  }
}

}  // namespace wp2d

#endif  // WP2D_COPY_BYTES_H_
