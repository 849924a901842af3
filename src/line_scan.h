// Finding field delimiters and line ends in a text, 64 bytes at a time.
#ifndef WP2D_LINE_SCAN_H_
#define WP2D_LINE_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace wp2d {

// Separator and line-end masks of the 64 bytes at p: bit i is set when p[i]
// is the delimiter or a line feed (in *lineEnds: a line feed).
using BlockMasks = uint64_t (*)(const char* p, char delim, uint64_t* lineEnds);

// The widest block scanner this processor runs.
BlockMasks bestBlockMasks();

// Every block scanner this processor can run; for tests, which check that
// they agree.
std::vector<BlockMasks> blockScannersForTest();

// Reports, in order, every byte of a text that is the field delimiter or a
// line feed.
class SeparatorScanner {
 public:
  // Scans text[from, size); separators before `from` are never reported.
  // (size and from are both offsets into text, named at every call.)
  // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
  SeparatorScanner(const char* text, size_t size, char delim, size_t from = 0)
      : text_(text),
        size_(size),
        delim_(delim),
        masks_(bestBlockMasks()),
        block_(from & ~size_t{63}) {
    if (block_ < size_) {
      load(block_);
      const uint64_t keep = ~uint64_t{0} << (from - block_);
      mask_ &= keep;
      lineEnds_ &= keep;
    }
  }

  // Offset of the next separator after the previous one, and whether it
  // ends a line; the end of the text counts as a line end.
  size_t next(bool* lineEnd) {
    while (mask_ == 0) {
      block_ += 64;
      if (block_ >= size_) {
        *lineEnd = true;
        return size_;
      }
      load(block_);
    }
    const auto bit = static_cast<unsigned>(__builtin_ctzll(mask_));
    *lineEnd = (lineEnds_ >> bit) & 1;
    mask_ &= mask_ - 1;
    return block_ + bit;
  }

 private:
  // How far ahead of the scan the text is fetched into the cache.
  static constexpr size_t kPrefetchAhead = 4096;

  void load(size_t at) {
    const char* p = text_ + at;
    if (size_ - at >= 64) {
      __builtin_prefetch(p + kPrefetchAhead);
      __builtin_prefetch(p + kPrefetchAhead + 64);
      mask_ = masks_(p, delim_, &lineEnds_);
      return;
    }
    // The last, partial block: copied so no byte past the text is read.
    char tail[64];
    const size_t n = size_ - at;
    std::memcpy(tail, p, n);
    std::memset(tail + n, 0, 64 - n);
    const uint64_t keep = (uint64_t{1} << n) - 1;
    mask_ = masks_(tail, delim_, &lineEnds_) & keep;
    lineEnds_ &= keep;
  }

  const char* text_;
  size_t size_;
  char delim_;
  BlockMasks masks_;
  size_t block_;
  uint64_t mask_ = 0;
  uint64_t lineEnds_ = 0;
};

}  // namespace wp2d

#endif  // WP2D_LINE_SCAN_H_
