// Drawing from a group's cumulative distribution: thresholds, the search,
// the draw checks and the run's pair limit.
#ifndef WP2D_DRAWS_H_
#define WP2D_DRAWS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "libc_rand.h"
#include "distribution.h"

namespace wp2d {

// The most drawn pairs one run may write: the range of the per-group count
// itself. Beyond it a run would write tens of gigabytes for hours; it is
// refused before any draw.
inline constexpr uint64_t kMaxDrawnPairs = 2147483647;

// The threshold of a generator value r (0 <= r < 2^31): r / 2^31, exact in
// double precision, so 0 <= t <= 1 - 2^-31.
inline double threshold(uint32_t r) { return r * (1.0 / 2147483648.0); }

// The first entry of a distribution whose key is strictly greater than t (a
// key equal to t is passed over; among equal keys the first wins), as an
// index into [entries, entries + n); n when there is none. Logarithmic in n.
size_t upperBound(const RowEntry* entries, size_t n, double t);

// Returns false, with *err, when `groups` times `count` draws exceed
// kMaxDrawnPairs.
bool checkDrawBudget(size_t groups, int32_t count, std::string* err);

// Working memory of drawGroup, reused across groups.
struct DrawScratch {
  std::vector<uint32_t> guide;
};

// Finds the entry a threshold draws. For a large group drawn many times it
// first builds a guide table over the generator's values: bucket b holds the
// values r with r >> shift == b, and guide[b] is the upper bound of the
// bucket's smallest threshold. The upper bound of any threshold of bucket b
// then lies in [guide[b], guide[b + 1]], a range of about one entry, so a
// draw costs one or two memory accesses instead of a search of the whole
// group; the result is the same as upperBound's.
class EntryLocator {
 public:
  EntryLocator(const RowEntry* entries, size_t n, int32_t count,
               DrawScratch* scratch);

  size_t find(uint32_t r, double t) const {
    if (guide_ == nullptr) return upperBound(entries_, n_, t);
    const uint32_t lo = guide_[r >> shift_];
    const uint32_t hi = guide_[(r >> shift_) + 1];
    return lo + upperBound(entries_ + lo, hi - lo, t);
  }

 private:
  const RowEntry* entries_;
  size_t n_;
  const uint32_t* guide_ = nullptr;
  unsigned shift_ = 31;
};

// Makes `count` draws from one group's distribution (entries ordered by key,
// the largest being maxKey), the i-th with the i-th generator value that
// next() returns, and calls onDraw(entry) for each drawn entry in order.
// Returns false as soon as a draw finds no entry (its threshold reaches
// maxKey). Draws are made in small batches whose dim2 texts are prefetched
// before onDraw reads them.
template <typename NextValue, typename OnDraw>
bool drawGroupWith(const RowEntry* entries, size_t n, double maxKey,
                   int32_t count, NextValue&& next, DrawScratch* scratch,
                   OnDraw&& onDraw) {
  const EntryLocator locator(entries, n, count, scratch);
  constexpr int32_t kBatch = 16;
  size_t picks[kBatch];
  for (int32_t done = 0; done < count;) {
    const int32_t m = std::min(kBatch, count - done);
    for (int32_t j = 0; j < m; ++j) {
      const uint32_t r = next();
      const double t = threshold(r);
      if (!(t < maxKey)) return false;
      picks[j] = locator.find(r, t);
      __builtin_prefetch(entries[picks[j]].dim2);
    }
    for (int32_t j = 0; j < m; ++j) onDraw(entries[picks[j]]);
    done += m;
  }
  return true;
}

// The same, with the values of *rng.
template <typename OnDraw>
bool drawGroup(const RowEntry* entries, size_t n, double maxKey, int32_t count,
               LibcRandom* rng, DrawScratch* scratch, OnDraw&& onDraw) {
  return drawGroupWith(
      entries, n, maxKey, count, [rng] { return rng->next(); }, scratch,
      onDraw);
}

// The same draws, only checked: true when none fails. Only the largest
// threshold can fail, so no search is needed.
inline bool checkGroupDraws(double maxKey, int32_t count, LibcRandom* rng) {
  uint32_t largest = 0;
  for (int32_t i = 0; i < count; ++i) largest = std::max(largest, rng->next());
  return count <= 0 || threshold(largest) < maxKey;
}

// Whether draws with the given generator values all find an entry.
inline bool checkGroupValues(double maxKey, const uint32_t* values,
                             int32_t count) {
  uint32_t largest = 0;
  for (int32_t i = 0; i < count; ++i) largest = std::max(largest, values[i]);
  return count <= 0 || threshold(largest) < maxKey;
}

}  // namespace wp2d

#endif  // WP2D_DRAWS_H_
