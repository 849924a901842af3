#include "big_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace wp2d {
namespace {

TEST(BigArray, KeepsItsContentAcrossHeapAndMappedGrowth) {
  // 4 MiB of values: the array starts on the heap, moves to its own
  // mapping at 128 KiB and grows by remapping after that.
  BigArray<uint64_t> a;
  for (uint64_t i = 0; i < (uint64_t{1} << 19); ++i) a.push_back(i * 7);
  const char tail[] = "tail";
  BigArray<char> bytes;
  for (int i = 0; i < 300000; ++i) bytes.append(tail, 4);
  bytes.append(tail, 0);
  ASSERT_EQ(a.size(), uint64_t{1} << 19);
  for (uint64_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], i * 7);
  ASSERT_EQ(bytes.size(), 1200000u);
  EXPECT_EQ(bytes[1199999], 'l');

  BigArray<uint64_t> moved(std::move(a));
  EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move): checked on purpose
  EXPECT_EQ(moved[12345], 12345u * 7);
  a = std::move(moved);
  EXPECT_EQ(a.back(), ((uint64_t{1} << 19) - 1) * 7);
}

TEST(BigArray, GrowsOnWhicheverPagesItTakes) {
  // An array grown to 64 MiB by remapping keeps its content whatever pages
  // it is on, also when the choice turns to small pages halfway (a mapping
  // split by different page advice could not be remapped as one).
  struct Case {
    const char* what;
    bool huge;
    int64_t smallNanos;
    bool hugeAfter;
  };
  const Case cases[] = {
      {"small pages from the start", false, -1, false},
      {"huge pages until one costs more than small ones", true, 0, false},
      {"huge pages that cost less", true, int64_t{1} << 50, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    resetPageChoiceForTest(c.huge, c.smallNanos);
    BigArray<uint64_t> a;
    for (uint64_t i = 0; i < (uint64_t{1} << 23); ++i) a.push_back(i ^ 0x5a);
    EXPECT_EQ(hugePagesChosen(), c.hugeAfter);
    for (uint64_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], i ^ 0x5a);
  }
  resetPageChoiceForTest(true, -1);
}

}  // namespace
}  // namespace wp2d
