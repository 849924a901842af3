#include "big_array.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "parallel.h"

namespace wp2d {
namespace {

constexpr size_t kHugePage = kHugePageBytes;
// Fresh parts this large are measured.
constexpr size_t kMeasureFrom = 2 * kHugePage;

std::atomic<bool> hugeChosen{true};
// Nanoseconds that kHugePage bytes of fresh small pages took, once
// measured; -1 before, -2 while one thread measures.
std::atomic<int64_t> smallNanos{-1};

size_t pageSize() {
  static const size_t size = [] {
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : size_t{4096};
  }();
  return size;
}

int64_t nanosSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now() - start)
      .count();
}

// Touches p[0, kHugePage) a byte a page (with zeros: fresh memory holds
// them already) and returns the nanoseconds it took.
int64_t touchNanos(char* p) {
  const size_t step = pageSize();
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kHugePage; i += step) {
    *static_cast<volatile char*>(p + i) = 0;
  }
  return nanosSince(start);
}

struct HeldMappings {
  std::atomic<bool> holding{false};
  std::mutex mutex;
  std::vector<std::pair<char*, size_t>> list;  // guarded by mutex
};

HeldMappings& held() {
  static HeldMappings* const h = new HeldMappings;  // never destroyed
  return *h;
}

struct SparePages {
  std::mutex mutex;
  std::vector<std::pair<char*, size_t>> list;  // guarded by mutex
  size_t bytes = 0;                            // guarded by mutex
};

SparePages& spare() {
  static SparePages* const s = new SparePages;  // never destroyed
  return *s;
}

// Mappings this large are emptied before they are unmapped.
constexpr size_t kDiscardFirst = size_t{1} << 20;

// The pieces the workers give back, one at a time: whole huge pages.
constexpr size_t kReturnPiece = 4 * kHugePage;

}  // namespace

bool hugePagesChosen() {
  return hugeChosen.load(std::memory_order_relaxed);
}

void adviseFreshPages(char* mapping, size_t size, size_t freshFrom) {
  // The whole mapping gets one advice: parts with different advice would be
  // separate mappings to the kernel, which mremap cannot grow as one.
  if (!hugePagesChosen()) {
    madvise(mapping, size, MADV_NOHUGEPAGE);
    return;
  }
  madvise(mapping, size, MADV_HUGEPAGE);
  const uintptr_t at = reinterpret_cast<uintptr_t>(mapping + freshFrom);
  char* const huge = reinterpret_cast<char*>((at + kHugePage - 1) &
                                             ~uintptr_t{kHugePage - 1});
  if (size - freshFrom < kMeasureFrom ||
      mapping + size - huge < static_cast<ptrdiff_t>(kHugePage)) {
    return;
  }
  int64_t small = smallNanos.load(std::memory_order_acquire);
  if (small == -1 &&
      smallNanos.compare_exchange_strong(small, -2,
                                         std::memory_order_acq_rel)) {
    // Small pages of a mapping of their own, given back at once: the
    // process's next mappings get them again without the host's cost.
    void* const scratch = mmap(nullptr, kHugePage, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (scratch == MAP_FAILED) {
      smallNanos.store(-1, std::memory_order_release);
      return;
    }
    madvise(scratch, kHugePage, MADV_NOHUGEPAGE);
    small = touchNanos(static_cast<char*>(scratch));
    munmap(scratch, kHugePage);
    smallNanos.store(small, std::memory_order_release);
  }
  if (small < 0) return;  // another thread measures the small pages now
  if (touchNanos(huge) > small) {
    hugeChosen.store(false, std::memory_order_relaxed);
    madvise(mapping, size, MADV_NOHUGEPAGE);
  }
}

size_t checkFreshPages(char* mapping, size_t size, size_t at) {
  constexpr size_t kNone = ~size_t{0};
  if (!hugePagesChosen()) {
    madvise(mapping, size, MADV_NOHUGEPAGE);
    return kNone;
  }
  if (at >= size) return kNone;
  const int64_t small = smallNanos.load(std::memory_order_acquire);
  if (small >= 0) {
    // One write faults the whole huge page in; it writes back what it read,
    // whatever the page held.
    volatile char* const p = mapping + at;
    const auto start = std::chrono::steady_clock::now();
    *p = *p;
    if (nanosSince(start) > small) {
      hugeChosen.store(false, std::memory_order_relaxed);
      madvise(mapping, size, MADV_NOHUGEPAGE);
      return kNone;
    }
  }
  return at + kFreshCheckBytes;
}

void holdReleasedMappings() {
  held().holding.store(true, std::memory_order_release);
}

void releaseMapping(void* mapping, size_t bytes) noexcept {
  HeldMappings& h = held();
  if (h.holding.load(std::memory_order_acquire)) {
    const std::lock_guard<std::mutex> lock(h.mutex);
    if (h.holding.load(std::memory_order_relaxed)) {
      try {
        h.list.emplace_back(static_cast<char*>(mapping), bytes);
        return;
      } catch (const std::bad_alloc&) {
        // given back at once below
      }
    }
  }
  // Pages given back by madvise, under the lock that page faults take,
  // leave munmap, which takes it alone, only the mapping to remove: workers
  // that release their buffers at the same time then give their pages back
  // at the same time too.
  if (bytes >= kDiscardFirst) madvise(mapping, bytes, MADV_DONTNEED);
  munmap(mapping, bytes);
}

namespace {

// Gives the pages of every mapping of `list` back, in pieces that the
// workers of `pool` take in turn; worker 0 first runs `alongside`, if
// given, and takes pieces after it.
void discardAll(WorkerPool* pool,
                const std::vector<std::pair<char*, size_t>>& list,
                const std::function<void()>* alongside = nullptr) {
  std::vector<std::pair<char*, size_t>> pieces;
  for (const auto& [mapping, bytes] : list) {
    for (size_t at = 0; at < bytes; at += kReturnPiece) {
      pieces.emplace_back(mapping + at, std::min(kReturnPiece, bytes - at));
    }
  }
  TaskCounter tasks(pieces.size());
  const size_t discarding = pieces.size() / 2 + 1;
  const size_t workers = std::min<size_t>(
      pool->size(), alongside != nullptr ? discarding + 1 : discarding);
  pool->runOn(workers, [&](unsigned worker) {
    if (worker == 0 && alongside != nullptr) (*alongside)();
    size_t t;
    while (tasks.next(&t)) {
      madvise(pieces[t].first, pieces[t].second, MADV_DONTNEED);
    }
  });
}

// Stops holding and hands over what was held.
std::vector<std::pair<char*, size_t>> takeHeld() {
  HeldMappings& h = held();
  std::vector<std::pair<char*, size_t>> list;
  const std::lock_guard<std::mutex> lock(h.mutex);
  h.holding.store(false, std::memory_order_release);
  list.swap(h.list);
  return list;
}

}  // namespace

size_t systemPageSize() { return pageSize(); }

void addSpare(char* mapping, size_t bytes) noexcept {
  SparePages& sp = spare();
  {
    const std::lock_guard<std::mutex> lock(sp.mutex);
    try {
      sp.list.emplace_back(mapping, bytes);
      sp.bytes += bytes;
      return;
    } catch (const std::bad_alloc&) {
      // given back below
    }
  }
  releaseMapping(mapping, bytes);
}

size_t fillFromSpare(char* dest, size_t bytes) {
  SparePages& sp = spare();
  const std::lock_guard<std::mutex> lock(sp.mutex);
  size_t covered = 0;
  while (covered < bytes && !sp.list.empty()) {
    auto [from, size] = sp.list.back();
    const size_t take = std::min(size, bytes - covered);
    char* const to = dest + covered;
    if (mremap(from, take, take, MREMAP_MAYMOVE | MREMAP_FIXED, to) ==
        MAP_FAILED) {
      // A piece made of several mappings (an array that was itself made of
      // spare pages) moves as one only on kernels that move several
      // mappings at once; an older one may have unmapped dest's range
      // before it refused. The range is mapped afresh, and the piece given
      // back.
      if (mmap(to, bytes - covered, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
               0) == MAP_FAILED) {
        throw std::bad_alloc();
      }
      sp.list.pop_back();
      sp.bytes -= size;
      releaseMapping(from, size);
      continue;
    }
    covered += take;
    sp.bytes -= take;
    if (take == size) {
      sp.list.pop_back();
    } else {
      sp.list.back() = {from + take, size - take};
    }
  }
  return covered;
}

size_t spareBytes() {
  SparePages& sp = spare();
  const std::lock_guard<std::mutex> lock(sp.mutex);
  return sp.bytes;
}

namespace {

// Gives every mapping of `list` back: its pages by the workers of `pool`
// (by the unmapping alone without one), then the mapping.
void giveBack(WorkerPool* pool,
              const std::vector<std::pair<char*, size_t>>& list) {
  if (pool != nullptr && !list.empty()) discardAll(pool, list);
  for (const auto& [mapping, bytes] : list) munmap(mapping, bytes);
}

std::vector<std::pair<char*, size_t>> takeSpare() {
  SparePages& sp = spare();
  std::vector<std::pair<char*, size_t>> list;
  const std::lock_guard<std::mutex> lock(sp.mutex);
  list.swap(sp.list);
  sp.bytes = 0;
  return list;
}

}  // namespace

void dropSpare(WorkerPool* pool) { giveBack(pool, takeSpare()); }

void discardPages(WorkerPool* pool, char* p, size_t bytes) {
  discardAll(pool, {{p, bytes}});
}

void returnHeldMappings(WorkerPool* pool) {
  dropSpare(pool);
  giveBack(pool, takeHeld());
}

void returnHeldMappingsWhile(WorkerPool* pool,
                             const std::function<void()>& alongside) {
  const std::vector<std::pair<char*, size_t>> list = takeHeld();
  std::exception_ptr error;
  try {
    discardAll(pool, list, &alongside);
  } catch (...) {
    error = std::current_exception();
  }
  for (const auto& [mapping, bytes] : list) munmap(mapping, bytes);
  if (error) std::rethrow_exception(error);
}

void resetPageChoiceForTest(bool huge, int64_t smallPageNanos) {
  hugeChosen.store(huge, std::memory_order_relaxed);
  smallNanos.store(smallPageNanos, std::memory_order_relaxed);
}

}  // namespace wp2d
