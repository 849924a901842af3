// Drawing from a group's cumulative distribution: thresholds, the search,
// the draw checks and the run's pair limit.
#ifndef WP2D_DRAWS_H_
#define WP2D_DRAWS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "distribution.h"
#include "libc_rand.h"
#include "successive.h"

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

// The most thresholds upperBoundMany takes at once.
inline constexpr size_t kManyThresholds = 16;

// upperBound for each of t[0 .. m): out[j] = upperBound(entries, n, t[j]).
// The m searches go step by step together, so their memory accesses overlap
// instead of each waiting on the one before.
// REQUIRES: m <= kManyThresholds.
void upperBoundMany(const RowEntry* entries, size_t n, const double* t,
                    size_t m, size_t* out);

// The first entry whose key is at least t; n when there is none.
size_t lowerBound(const RowEntry* entries, size_t n, double t);

// How a run draws: `count` draws per group (none when 0 or less); with
// replacement from the cumulative keys, the thresholds scaled by the group's
// total when `normalize`; or without replacement (successive sampling).
struct DrawRules {
  int32_t count = 0;
  bool withoutReplacement = false;
  bool normalize = false;
};

// Returns false, with *err, when `groups` times `count` draws, in
// `replicates` replicates, exceed kMaxDrawnPairs.
bool checkDrawBudget(size_t groups, int32_t count, uint64_t replicates,
                     std::string* err);

// Working memory of the draws, reused across groups.
struct DrawScratch {
  BigArray<uint32_t> guide;
  BigArray<double> weights;
  SuccessiveSampler successive;
  // Draws taken in order of their values (EntryLocator::sweeps()): a
  // block's values, its draws ordered by value, and the entries found.
  BigArray<uint32_t> values;
  BigArray<uint32_t> order;
  BigArray<RowEntry> found;
};

// A large group's draws go through the entries in order of their values,
// this many at a time (EntryLocator::sweeps()).
inline constexpr size_t kSweepBlock = size_t{1} << 14;

// Finds the entry a generator value r draws: the first entry whose key is
// strictly greater than t = threshold(r) * scale. For a large group drawn
// many times it first builds a guide table over the generator's values:
// bucket b holds the values r with r >> shift == b, and guide[b] is the
// entry found for the bucket's smallest value. Scaling is monotonic, so the
// entry found for any value of bucket b lies in [guide[b], guide[b + 1]], a
// range of about one entry, and a draw costs one or two memory accesses
// instead of a search of the whole group; the result is the same as
// upperBound's. n when there is no such entry.
class EntryLocator {
 public:
  EntryLocator(const RowEntry* entries, size_t n, int32_t count, double scale,
               DrawScratch* scratch);

  double target(uint32_t r) const { return threshold(r) * scale_; }

  // Whether draws are better taken in order of their values: the group
  // is too large for the cache, so draws in generator order would each
  // wait on the memory twice (table and entry), while draws in value order
  // read both region by region.
  bool sweeps() const { return guide_ != nullptr && n_ >= kSweepEntries; }
  static constexpr size_t kSweepEntries = size_t{1} << 16;

  // Fetches into the cache what find() for the value r will read: the
  // table's entry some time before, then the first entry it names.
  void prefetchTable(uint32_t r) const {
    if (guide_ != nullptr) __builtin_prefetch(&guide_[r >> shift_]);
  }
  void prefetch(uint32_t r) const {
    if (guide_ != nullptr) __builtin_prefetch(&entries_[guide_[r >> shift_]]);
  }

  size_t find(uint32_t r, double t) const {
    if (guide_ == nullptr) return upperBound(entries_, n_, t);
    const uint32_t lo = guide_[r >> shift_];
    const uint32_t hi = guide_[(r >> shift_) + 1];
    return lo + upperBound(entries_ + lo, hi - lo, t);
  }

  // find() for m values and their targets at once. REQUIRES: m <=
  // kManyThresholds.
  void findMany(const uint32_t* r, const double* t, size_t m,
                size_t* out) const {
    if (guide_ == nullptr) {
      upperBoundMany(entries_, n_, t, m, out);
      return;
    }
    // The table and then the entries are fetched for all m values before
    // any is used: each is a cache miss in a large group.
    for (size_t j = 0; j < m; ++j) __builtin_prefetch(&guide_[r[j] >> shift_]);
    for (size_t j = 0; j < m; ++j) {
      __builtin_prefetch(&entries_[guide_[r[j] >> shift_]]);
    }
    for (size_t j = 0; j < m; ++j) out[j] = find(r[j], t[j]);
  }

 private:
  const RowEntry* entries_;
  size_t n_;
  double scale_;
  const uint32_t* guide_ = nullptr;
  unsigned shift_ = 31;
};

// Makes `count` draws with replacement from one group's distribution
// (entries ordered by key, the largest being maxKey), the i-th with the
// i-th generator value that next() returns, and calls onDraw(entry) for each
// drawn entry in order. The threshold of a draw is r / 2^31, or with
// `normalize` that times maxKey, so that any total serves. Returns false as
// soon as a draw finds no entry, which only a threshold at or above maxKey
// can do without `normalize`. (With it, a threshold that rounds up to
// maxKey -- possible only for a subnormal total -- draws the first entry
// whose key is maxKey.) Draws are made in small batches.
template <typename NextValue, typename OnDraw>
bool drawWithLocator(const EntryLocator& locator, const RowEntry* entries,
                     size_t n, double maxKey, bool normalize, int32_t count,
                     NextValue&& next, OnDraw&& onDraw);

template <typename NextValue, typename OnDraw>
bool drawWithReplacement(const RowEntry* entries, size_t n, double maxKey,
                         bool normalize, int32_t count, NextValue&& next,
                         DrawScratch* scratch, OnDraw&& onDraw) {
  const EntryLocator locator(entries, n, count, normalize ? maxKey : 1.0,
                             scratch);
  return drawWithLocator(locator, entries, n, maxKey, normalize, count, next,
                         scratch, onDraw);
}

// For the values of m draws (m <= kSweepBlock) of a locator that sweeps():
// the entry each draw finds, found[j] for values[j], the draws taken in
// order of their values' top bits. Returns false, as soon as it knows,
// when a draw finds no entry (which only a threshold at or above maxKey
// can, without `normalize`).
bool findSwept(const EntryLocator& locator, const RowEntry* entries, size_t n,
               double maxKey, bool normalize, const uint32_t* values,
               size_t m, DrawScratch* scratch, RowEntry* found);

// The same with a locator already made for the distribution (with
// `normalize`, for scale maxKey): several threads may share one, each
// drawing its own share of a group's draws with its own *scratch.
template <typename NextValue, typename OnDraw>
bool drawWithLocator(const EntryLocator& locator, const RowEntry* entries,
                     size_t n, double maxKey, bool normalize, int32_t count,
                     NextValue&& next, DrawScratch* scratch, OnDraw&& onDraw) {
  if (locator.sweeps()) {
    scratch->values.resize(kSweepBlock);
    scratch->found.resize(kSweepBlock);
    uint32_t* const values = scratch->values.data();
    RowEntry* const found = scratch->found.data();
    for (auto left = static_cast<size_t>(count); left > 0;) {
      const size_t m = std::min(left, kSweepBlock);
      for (size_t j = 0; j < m; ++j) values[j] = next();
      if (!findSwept(locator, entries, n, maxKey, normalize, values, m,
                     scratch, found)) {
        return false;
      }
      for (size_t j = 0; j < m; ++j) onDraw(found[j]);
      left -= m;
    }
    return true;
  }
  constexpr auto kBatch = static_cast<int32_t>(kManyThresholds);
  uint32_t values[kBatch];
  double targets[kBatch];
  size_t picks[kBatch];
  for (int32_t done = 0; done < count;) {
    const int32_t m = std::min(kBatch, count - done);
    bool atTop = false;  // a normalized threshold reached maxKey
    for (int32_t j = 0; j < m; ++j) {
      values[j] = next();
      targets[j] = locator.target(values[j]);
      if (!(targets[j] < maxKey)) {
        if (!normalize) return false;
        atTop = true;
      }
    }
    locator.findMany(values, targets, static_cast<size_t>(m), picks);
    for (int32_t j = 0; j < m; ++j) {
      if (atTop && !(targets[j] < maxKey)) {
        picks[j] = lowerBound(entries, n, maxKey);
      }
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
  return drawWithReplacement(
      entries, n, maxKey, false, count, [rng] { return rng->next(); }, scratch,
      onDraw);
}

// Rows of a group that can be drawn without replacement: those of positive
// probability.
size_t drawableRows(const RowEntry* entries, size_t n);

// Makes min(count, drawableRows) draws without replacement from one group's
// rows (sorted by probability, ties in file order), each with the next
// generator value, and calls onDraw(entry) for each in draw order. Returns
// the number of draws made.
template <typename NextValue, typename OnDraw>
size_t drawWithoutReplacement(const RowEntry* entries, size_t n,
                              int32_t count, NextValue&& next,
                              DrawScratch* scratch, OnDraw&& onDraw) {
  BigArray<double>& w = scratch->weights;
  w.resize(n);
  for (size_t i = 0; i < n; ++i) w[i] = entries[i].prob;
  std::string err;
  if (count <= 0 || !scratch->successive.reset(w.data(), n, &err)) return 0;
  const size_t draws =
      std::min(static_cast<size_t>(count), scratch->successive.drawable());
  for (size_t i = 0; i < draws; ++i) {
    onDraw(entries[scratch->successive.draw(next())]);
  }
  return draws;
}

// The same draws as drawWithReplacement without normalize, only checked:
// true when none fails. Only the largest threshold can fail, so no search
// is needed.
inline bool checkGroupDraws(double maxKey, int32_t count, LibcRandom* rng) {
  uint32_t largest = 0;
  for (int32_t i = 0; i < count; ++i) largest = std::max(largest, rng->next());
  return count <= 0 || threshold(largest) < maxKey;
}

}  // namespace wp2d

#endif  // WP2D_DRAWS_H_
