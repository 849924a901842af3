#include "line_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace wp2d {
namespace {

// A deterministic byte source; bytes below 40 become line feeds and below
// 80 the delimiter, so both are frequent.
class Bytes {
 public:
  explicit Bytes(uint64_t seed) : state_(seed) {}
  char next(char delim) {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    const auto b = static_cast<unsigned char>(state_ >> 56);
    return b < 40 ? '\n' : b < 80 ? delim : static_cast<char>(b);
  }

 private:
  uint64_t state_;
};

constexpr char kDelimiters[] = {'\t', ';', '\n', '\0', ',', '\r', '\xFF'};

TEST(BlockScanners, AgreeWithAByteByByteScan) {
  Bytes bytes(7);
  const std::vector<BlockMasks> scanners = blockScannersForTest();
  ASSERT_FALSE(scanners.empty());
  for (int round = 0; round < 2000; ++round) {
    const char delim = kDelimiters[round % 7];
    char block[64];
    for (char& c : block) c = bytes.next(delim);
    uint64_t wantAny = 0, wantEnds = 0;
    for (int i = 0; i < 64; ++i) {
      if (block[i] == '\n') wantEnds |= uint64_t{1} << i;
      if (block[i] == '\n' || block[i] == delim) wantAny |= uint64_t{1} << i;
    }
    for (const BlockMasks scan : scanners) {
      uint64_t ends = 0;
      ASSERT_EQ(scan(block, delim, &ends), wantAny) << "round " << round;
      ASSERT_EQ(ends, wantEnds) << "round " << round;
    }
  }
  EXPECT_NE(std::find(scanners.begin(), scanners.end(), bestBlockMasks()),
            scanners.end());
}

TEST(SeparatorScanner, ReportsEverySeparatorFromItsStartToTheEnd) {
  // Texts of every length around the 64-byte blocks, each in a buffer of
  // exactly its size (so a read past the end is a sanitizer error), scanned
  // from several starting offsets.
  Bytes bytes(99);
  for (size_t size = 0; size <= 200; ++size) {
    const char delim = kDelimiters[size % 7];
    const std::unique_ptr<char[]> text(new char[size == 0 ? 1 : size]);
    for (size_t i = 0; i < size; ++i) text[i] = bytes.next(delim);
    for (const size_t from : {size_t{0}, size_t{1}, size_t{63}, size_t{64},
                              size_t{65}, size / 2, size}) {
      if (from > size) continue;
      SCOPED_TRACE(testing::Message() << size << " bytes from " << from);
      std::vector<std::pair<size_t, bool>> want;
      for (size_t i = from; i < size; ++i) {
        if (text[i] == '\n' || text[i] == delim) {
          want.emplace_back(i, text[i] == '\n');
        }
      }
      want.emplace_back(size, true);  // the end counts as a line end
      SeparatorScanner scanner(text.get(), size, delim, from);
      std::vector<std::pair<size_t, bool>> got;
      for (size_t k = 0; k < want.size(); ++k) {
        bool lineEnd = false;
        const size_t at = scanner.next(&lineEnd);
        got.emplace_back(at, lineEnd);
      }
      ASSERT_EQ(got, want);
    }
  }
}

}  // namespace
}  // namespace wp2d
