#include "big_array.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "parallel.h"
#include "test_input.h"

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

TEST(BigArray, ChecksThePageChoiceAgainAsItFills) {
  // A check faults one page in where the array is about to write, keeping
  // what the page holds, and turns to small pages when that took longer
  // than small pages would.
  constexpr size_t kBytes = 4 * kFreshCheckBytes;
  constexpr size_t kNone = ~size_t{0};
  struct Case {
    const char* what;
    bool huge;
    int64_t smallNanos;
    size_t next;  // from a check at kFreshCheckBytes
    bool hugeAfter;
  };
  const Case cases[] = {
      {"huge pages that cost less", true, int64_t{1} << 50,
       2 * kFreshCheckBytes, true},
      {"a huge page that costs more", true, 0, kNone, false},
      {"small pages chosen already", false, int64_t{1} << 50, kNone, false},
      {"small pages not measured yet", true, -1, 2 * kFreshCheckBytes, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    void* const m = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    char* const bytes = static_cast<char*>(m);
    bytes[kFreshCheckBytes] = 'x';
    resetPageChoiceForTest(c.huge, c.smallNanos);
    EXPECT_EQ(checkFreshPages(bytes, kBytes, kFreshCheckBytes), c.next);
    EXPECT_EQ(hugePagesChosen(), c.hugeAfter);
    EXPECT_EQ(bytes[kFreshCheckBytes], 'x');
    EXPECT_EQ(checkFreshPages(bytes, kBytes, kBytes),
              kNone);  // past the end: none
    munmap(m, kBytes);
  }
  // An array filled past many checks keeps its content whichever way they
  // go, also when another array's check turns to small pages halfway.
  for (const bool switchHalfway : {false, true}) {
    SCOPED_TRACE(switchHalfway ? "switched halfway" : "huge throughout");
    resetPageChoiceForTest(true, int64_t{1} << 50);
    BigArray<uint64_t> a;
    const uint64_t n = uint64_t{1} << 23;  // 64 MiB
    for (uint64_t i = 0; i < n; ++i) {
      if (switchHalfway && i == n / 2) resetPageChoiceForTest(false, -1);
      a.push_back(i * 3);
    }
    for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(a[i], i * 3);
  }
  resetPageChoiceForTest(true, -1);
}

// Whether the page at p is mapped (mincore fails with ENOMEM on a range
// that is not).
bool mapped(const void* p) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  unsigned char resident;
  void* const start =
      reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~(page - 1));
  if (mincore(start, page, &resident) == 0) return true;
  EXPECT_EQ(errno, ENOMEM);
  return false;
}

TEST(BigArray, HeldMappingsAreReturnedTogether) {
  // While mappings are held, an array's storage outlives the array; the
  // workers then give it back, and later arrays are unmapped at once again.
  WorkerPool pool(3);
  // Each array's last element, and the value written there.
  std::vector<std::pair<const uint64_t*, uint64_t>> kept;
  holdReleasedMappings();
  for (const size_t n : {size_t{1} << 15, size_t{3} << 20, size_t{1} << 21}) {
    BigArray<uint64_t> a;
    a.resize(n);
    a[n - 1] = n;
    kept.emplace_back(&a[n - 1], n);
  }
  for (const auto& [p, value] : kept) {
    ASSERT_TRUE(mapped(p));
    EXPECT_EQ(*p, value);
  }
  returnHeldMappings(&pool);
  for (const auto& [p, value] : kept) EXPECT_FALSE(mapped(p));

  const uint64_t* later;
  {
    BigArray<uint64_t> a;
    a.resize(size_t{1} << 15);
    later = a.data();
  }
  EXPECT_FALSE(mapped(later));
  returnHeldMappings(&pool);  // nothing held: nothing to do
}

TEST(BigArray, HeldMappingsAreReturnedWhileTheCallerWorks) {
  // The caller's own work runs once, on the caller's thread; the held
  // mappings are gone afterwards, also when that work throws (which reaches
  // the caller).
  for (const unsigned threads : {1U, 3U}) {
    for (const bool throws : {false, true}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, throws "
                                      << throws);
      WorkerPool pool(threads);
      std::vector<const uint64_t*> kept;
      holdReleasedMappings();
      for (const size_t n : {size_t{1} << 15, size_t{3} << 20}) {
        BigArray<uint64_t> a;
        a.resize(n);
        a[n - 1] = n;
        kept.push_back(&a[n - 1]);
      }
      int calls = 0;
      std::thread::id ranOn;
      const auto work = [&] {
        ++calls;
        ranOn = std::this_thread::get_id();
        if (throws) throw std::runtime_error("sync failed");
      };
      if (throws) {
        EXPECT_THROW(returnHeldMappingsWhile(&pool, work), std::runtime_error);
      } else {
        returnHeldMappingsWhile(&pool, work);
      }
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(ranOn, std::this_thread::get_id());
      for (const uint64_t* p : kept) EXPECT_FALSE(mapped(p));
    }
  }
}

TEST(BigArray, SparePagesMakeLaterArraysWithTheirContent) {
  // Two arrays given up as spare pages (3 MiB and 1 MiB of values) make up
  // a later array of 5 MiB, the rest of which is fresh memory; the pages
  // move, so the values come along. Such an array still grows (by a copy)
  // and gives its pages back.
  dropSpare(nullptr);  // what earlier tests left, given back here
  constexpr size_t kWord = sizeof(uint64_t);
  const size_t first = (size_t{3} << 20) / kWord;
  const size_t second = (size_t{1} << 20) / kWord;
  BigArray<uint64_t> a;
  BigArray<uint64_t> b;
  a.resize(first);
  b.resize(second);
  for (size_t i = 0; i < first; ++i) a[i] = 1000000 + i;
  for (size_t i = 0; i < second; ++i) b[i] = 2000000 + i;
  a.giveToSpare();
  b.giveToSpare();
  EXPECT_TRUE(a.empty());
  const bool moving = WP2D_GROW_BY_MREMAP != 0;
  EXPECT_EQ(spareBytes(), moving ? (size_t{4} << 20) : 0u);

  BigArray<uint64_t> c;
  const size_t n = (size_t{5} << 20) / kWord;
  c.resizeFromSpare(n);
  ASSERT_EQ(c.size(), n);
  EXPECT_EQ(spareBytes(), 0u);
  if (moving) {
    // The last given up comes first.
    for (size_t i = 0; i < second; ++i) ASSERT_EQ(c[i], 2000000 + i) << i;
    for (size_t i = 0; i < first; ++i) {
      ASSERT_EQ(c[second + i], 1000000 + i) << i;
    }
  }
  for (size_t i = 0; i < n; ++i) c[i] = i * 3;
  for (uint64_t i = 0; i < n; ++i) c.push_back(i);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(c[i], i * 3) << i;
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(c[n + i], i) << i;

  // Part of the spare pages: the rest stays for the next array, and
  // dropSpare gives back what is left.
  c.giveToSpare();
  BigArray<char> d;
  d.resizeFromSpare(size_t{1} << 20);
  EXPECT_EQ(spareBytes(), moving ? (size_t{9} << 20) : 0u);
  dropSpare(test::sharedPool(3));
  EXPECT_EQ(spareBytes(), 0u);
  d[0] = 'x';
  d.release(test::sharedPool(1));

  // An array that holds elements already, or one too small for a mapping,
  // is sized as resize() sizes it.
  BigArray<uint32_t> e;
  e.push_back(7);
  e.resizeFromSpare(100);
  EXPECT_EQ(e.size(), 100u);
  EXPECT_EQ(e[0], 7u);
}

TEST(BigArray, AnArrayMadeOfSparePagesGivesThemOnAgain) {
  // An array made of two arrays' spare pages is several mappings to the
  // kernel; given up in turn, it makes the next array whole. Kernels that
  // move several mappings at once move its pages, values and all; older
  // ones refuse, and the next array is fresh memory, zeros. Either way
  // every byte of it can be read and written.
  dropSpare(nullptr);
  const size_t half = (size_t{2} << 20) / sizeof(uint64_t);
  BigArray<uint64_t> a;
  BigArray<uint64_t> b;
  a.resize(half);
  b.resize(half);
  a.giveToSpare();
  b.giveToSpare();
  BigArray<uint64_t> c;
  c.resizeFromSpare(2 * half);
  for (size_t i = 0; i < 2 * half; ++i) c[i] = 5000000 + i;
  c.giveToSpare();
  BigArray<uint64_t> d;
  d.resizeFromSpare(2 * half);
  const bool moved = d[0] == 5000000;
  for (size_t i = 0; i < 2 * half; ++i) {
    ASSERT_EQ(d[i], moved ? 5000000 + i : 0) << i;
    d[i] = i;
  }
  EXPECT_EQ(spareBytes(), 0u);
  d.release(test::sharedPool(2));

  // A piece the kernel will not move (here one with a page unmapped in
  // its middle) is given back, and the array is fresh memory.
  const size_t page = systemPageSize();
  void* const mapping = mmap(nullptr, 64 * page, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  char* const holed = static_cast<char*>(mapping);
  ASSERT_EQ(munmap(holed + 32 * page, page), 0);
  addSpare(holed, 64 * page);
  BigArray<char> e;
  e.resizeFromSpare(size_t{1} << 20);
  if (WP2D_GROW_BY_MREMAP) {
    EXPECT_EQ(spareBytes(), 0u);
  }
  for (size_t i = 0; i < e.size(); ++i) {
    ASSERT_EQ(e[i], 0) << i;
    e[i] = 'y';
  }
  dropSpare(nullptr);
}

}  // namespace
}  // namespace wp2d
