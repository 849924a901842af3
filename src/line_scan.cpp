/*
 * Turns 64 bytes of text into two 64-bit masks, one of delimiters and line feeds together and one
 * of line feeds alone. Portable, SSE2, AVX2 and AVX-512BW functions do the same job and must give
 * identical masks, so they can replace one another. The widest one that the build and the
 * processor support is picked once, during static initialization, and handed out as a function
 * pointer, which spares a processor test per block. Each variant reads exactly 64 bytes, at any
 * alignment.
 */
#include "line_scan.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace wp2d {
namespace {

#if defined(__SSE2__)
uint64_t blockMasksSse2(const char* p, char delim, uint64_t* lineEnds) {
  const __m128i d = _mm_set1_epi8(delim);
  const __m128i n = _mm_set1_epi8('\n');
  uint64_t any = 0, ends = 0;
  for (unsigned k = 0; k < 4; ++k) {
    const __m128i v =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i nl = _mm_cmpeq_epi8(v, n);
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, d), nl);
    // Each step yields 16 bits, which move to their place in the block: a hit at byte 37 is bit 5
    // of step k = 2, so bit 32 + 5.
    any |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hit)))
           << (16 * k);
    ends |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(nl)))
            << (16 * k);
  }
  *lineEnds = ends;
  return any;
}
#endif

// Eight bytes as a number whose lowest byte is the first, on any machine.
uint64_t loadLittle(const char* p) {
  unsigned char b[8];
  std::memcpy(b, p, 8);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

// One bit per byte of v (bit i for byte i): set where the byte is zero.
uint64_t zeroBytes(uint64_t v) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  // Adding 0x7F sets a byte's high bit unless its low seven bits are all zero, and the sum is at
  // most 0xFE, so nothing carries into the next byte. OR-ing v in covers 0x80, whose low bits are
  // zero though the byte is not.
  const uint64_t high = ~(((v & kLow7) + kLow7) | v | kLow7);  // 0x80 per zero
  // Gathers the eight high bits into the top byte, byte i's bit at 56 + i.
  return ((high >> 7) * 0x0102040810204080ull) >> 56;
}

// Word-at-a-time masks, for processors without a vector unit we use.
uint64_t blockMasksPortable(const char* p, char delim, uint64_t* lineEnds) {
  // Without the cast, a negative char such as '\xFF' would be sign-extended and the product would
  // not repeat the byte.
  const uint64_t d = 0x0101010101010101ull * static_cast<unsigned char>(delim);
  const uint64_t n = 0x0101010101010101ull * static_cast<unsigned char>('\n');
  uint64_t any = 0, ends = 0;
  for (unsigned k = 0; k < 8; ++k) {
    const uint64_t v = loadLittle(p + 8 * k);
    // XOR turns exactly the bytes equal to the sought one into zero.
    const uint64_t nl = zeroBytes(v ^ n);
    ends |= nl << (8 * k);
    any |= (nl | zeroBytes(v ^ d)) << (8 * k);
  }
  *lineEnds = ends;
  return any;
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) uint64_t blockMasksAvx2(const char* p,
                                                        char delim,
                                                        uint64_t* lineEnds) {
  const __m256i d = _mm256_set1_epi8(delim);
  const __m256i n = _mm256_set1_epi8('\n');
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i hi =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const __m256i nlLo = _mm256_cmpeq_epi8(lo, n);
  const __m256i nlHi = _mm256_cmpeq_epi8(hi, n);
  // A match at byte 31 makes movemask's int negative. Going through uint32_t keeps its sign from
  // filling bits 32 to 63 with false hits.
  const auto bits = [](int m) {
    return static_cast<uint64_t>(static_cast<uint32_t>(m));
  };
  *lineEnds =
      bits(_mm256_movemask_epi8(nlLo)) | bits(_mm256_movemask_epi8(nlHi)) << 32;
  return bits(_mm256_movemask_epi8(
             _mm256_or_si256(_mm256_cmpeq_epi8(lo, d), nlLo))) |
         bits(_mm256_movemask_epi8(
             _mm256_or_si256(_mm256_cmpeq_epi8(hi, d), nlHi)))
             << 32;
}

__attribute__((target("avx512bw"))) uint64_t blockMasksAvx512(
    const char* p, char delim, uint64_t* lineEnds) {
  const __m512i v = _mm512_loadu_si512(p);
  const uint64_t ends = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\n'));
  *lineEnds = ends;
  return ends | _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(delim));
}
#endif

BlockMasks pickBlockMasks() noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  // Widest first, because a processor with AVX-512BW passes the AVX2 test as well.
  if (__builtin_cpu_supports("avx512bw")) return blockMasksAvx512;
  if (__builtin_cpu_supports("avx2")) return blockMasksAvx2;
#endif
#if defined(__SSE2__)
  return blockMasksSse2;
#else
  return blockMasksPortable;
#endif
}

const BlockMasks kBest = pickBlockMasks();

}  // namespace

BlockMasks bestBlockMasks() { return kBest; }

std::vector<BlockMasks> blockScannersForTest() {
  std::vector<BlockMasks> all = {blockMasksPortable};
#if defined(__SSE2__)
  all.push_back(blockMasksSse2);
#endif
#if defined(__x86_64__) && defined(__GNUC__)
  if (__builtin_cpu_supports("avx2")) all.push_back(blockMasksAvx2);
  if (__builtin_cpu_supports("avx512bw")) all.push_back(blockMasksAvx512);
#endif
  return all;
}

}  // namespace wp2d
