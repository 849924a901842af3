#include "slab.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace wp2d {
namespace {

// A mapping of `bytes`; from 2 MiB on, on huge pages where the system
// allows, aligned to 2 MiB so that whole huge pages fit.
void* mapHuge(size_t bytes) {
  constexpr size_t kHuge = size_t{2} << 20;
  if (bytes < kHuge) {
    // Small regions come from the heap, whose pages are reused from run to
    // run of a long-lived process (a fuzzer) instead of faulted in anew.
    void* p = std::aligned_alloc(64, bytes);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  void* p = mmap(nullptr, bytes + kHuge, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + kHuge - 1) & ~(uintptr_t{kHuge} - 1);
  // The unaligned head and the tail beyond `bytes` go back at once.
  if (aligned > start) munmap(p, aligned - start);
  const uintptr_t tail = start + bytes + kHuge - (aligned + bytes);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + bytes), tail);
  madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

Slab::~Slab() {
  for (const auto& [p, bytes] : mappings_) {
    if (bytes < (size_t{2} << 20)) {
      std::free(p);
    } else {
      munmap(p, bytes);
    }
  }
}

unsigned Slab::sizeClass(size_t size) {
  unsigned c = 0;
  while ((size_t{1} << c) < size) ++c;
  return c;
}

void* Slab::take(size_t bytes, size_t* size) {
  size_t s = kSmallest;
  while (s < bytes) {
    if (s > (SIZE_MAX >> 2)) throw std::bad_alloc();
    s *= 2;
  }
  *size = s;
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<void*>& reuse = free_[sizeClass(s)];
  if (!reuse.empty()) {
    void* p = reuse.back();
    reuse.pop_back();
    return p;
  }
  if (s >= kRegion / 4) {  // a large block gets a mapping of its own
    void* p = mapHuge(s);
    mappings_.emplace_back(p, s);
    return p;
  }
  if (static_cast<size_t>(end_ - next_) < s) {
    while (region_ < s) region_ *= 2;
    next_ = static_cast<char*>(mapHuge(region_));
    end_ = next_ + region_;
    mappings_.emplace_back(next_, region_);
    if (region_ < kRegion) region_ *= 2;
  }
  void* p = next_;
  next_ += s;
  return p;
}

void Slab::give(void* block, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  free_[sizeClass(size)].push_back(block);
}

}  // namespace wp2d
