#include "draws.h"

#include <algorithm>

#include "copy_bytes.h"

namespace wp2d {

size_t upperBound(const RowEntry* entries, size_t n, double t) {
  // Binary search without branches on the data: the probe's outcome only
  // selects the next base, so random thresholds cost no mispredictions.
  const RowEntry* base = entries;
  size_t len = n;
  while (len > 1) {
    const size_t half = len / 2;
    // Arithmetic rather than a choice of pointers, which compilers turn
    // back into a branch.
    base += static_cast<size_t>(base[half - 1].prob <= t) * half;
    len -= half;
  }
  const size_t at = static_cast<size_t>(base - entries);
  return len == 1 && base->prob <= t ? at + 1 : at;
}

void upperBoundMany(const RowEntry* entries, size_t n, const double* t,
                    size_t m, size_t* out) {
  // upperBound's steps, taken by all searches in turn: the steps' lengths
  // depend on n alone.
  size_t at[kManyThresholds] = {};
  size_t len = n;
  while (len > 1) {
    const size_t half = len / 2;
    for (size_t j = 0; j < m; ++j) {
      at[j] += static_cast<size_t>(entries[at[j] + half - 1].prob <= t[j]) *
               half;
    }
    len -= half;
  }
  for (size_t j = 0; j < m; ++j) {
    out[j] = at[j] + static_cast<size_t>(len == 1 && entries[at[j]].prob <= t[j]);
  }
}

size_t lowerBound(const RowEntry* entries, size_t n, double t) {
  const RowEntry* it = std::lower_bound(
      entries, entries + n, t,
      [](const RowEntry& e, double value) { return e.prob < value; });
  return static_cast<size_t>(it - entries);
}

size_t drawableRows(const RowEntry* entries, size_t n) {
  size_t drawable = 0;
  for (size_t i = 0; i < n; ++i) drawable += entries[i].prob > 0;
  return drawable;
}

EntryLocator::EntryLocator(const RowEntry* entries, size_t n, int32_t count,
                           double scale, DrawScratch* scratch)
    : entries_(entries), n_(n), scale_(scale) {
  // Worth it only when the draws outnumber the cost of the table.
  if (n < 1024 || count < 0 || static_cast<size_t>(count) < n / 32 ||
      n > UINT32_MAX) {
    return;
  }
  unsigned bits = 10;
  while (bits < 22 && (size_t{1} << bits) < n) ++bits;
  shift_ = 31 - bits;
  const size_t buckets = size_t{1} << bits;
  BigArray<uint32_t>& guide = scratch->guide;
  guide.resize(buckets + 1);
  size_t i = 0;
  for (size_t b = 0; b <= buckets; ++b) {
    // The bucket's smallest threshold, scaled as draws scale it; for
    // b = buckets it is above every threshold.
    const double start =
        static_cast<double>(b << shift_) * (1.0 / 2147483648.0) * scale_;
    while (i < n && !(entries[i].prob > start)) ++i;
    guide[b] = static_cast<uint32_t>(i);
  }
  guide_ = guide.data();
}

bool findSwept(const EntryLocator& locator, const RowEntry* entries, size_t n,
               double maxKey, bool normalize, const uint32_t* values,
               size_t m, DrawScratch* scratch, RowEntry* found) {
  // The draws in order of their values' top 11 bits, by one counting pass:
  // the values are spread evenly, and the table and the entries of one
  // such bucket lie within a few pages.
  constexpr unsigned kBits = 11;
  constexpr unsigned kShift = 31 - kBits;
  uint32_t start[(1u << kBits) + 1] = {};
  uint32_t largest = 0;
  for (size_t j = 0; j < m; ++j) {
    largest = std::max(largest, values[j]);
    ++start[(values[j] >> kShift) + 1];
  }
  // Thresholds grow with the values: only the largest can fail.
  if (!normalize && !(locator.target(largest) < maxKey)) return false;
  for (unsigned b = 0; b < (1u << kBits); ++b) start[b + 1] += start[b];
  scratch->order.resize(m);
  uint32_t* const order = scratch->order.data();
  for (size_t j = 0; j < m; ++j) {
    order[start[values[j] >> kShift]++] = static_cast<uint32_t>(j);
  }
  // A normalized threshold that reached maxKey draws the first entry whose
  // key is maxKey.
  size_t top = n;
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < m; ++i) {
    if (i + 2 * kAhead < m) locator.prefetchTable(values[order[i + 2 * kAhead]]);
    if (i + kAhead < m) locator.prefetch(values[order[i + kAhead]]);
    const uint32_t j = order[i];
    const uint32_t r = values[j];
    const double t = locator.target(r);
    size_t k;
    if (t < maxKey) {
      k = locator.find(r, t);
    } else {
      if (top == n) top = lowerBound(entries, n, maxKey);
      k = top;
    }
    found[j] = entries[k];
    // The draws of a block are written after the sweep, in their own
    // order, each reading its entry's dim2 text somewhere in the group's
    // rows: fetched here, the texts are in the cache by then.
    __builtin_prefetch(entries[k].dim2);
    __builtin_prefetch(entries[k].dim2 + kSearchFetch - 1);
  }
  return true;
}

bool checkDrawBudget(size_t groups, int32_t count, uint64_t replicates,
                     std::string* err) {
  if (count <= 0 || groups == 0) return true;
  const auto perGroup = static_cast<uint64_t>(count) * replicates;
  if (groups <= kMaxDrawnPairs / perGroup) return true;
  const bool huge = groups > UINT64_MAX / perGroup;
  *err = "Error: " + std::to_string(groups) + " groups with " +
         std::to_string(count) + " draws each" +
         (replicates > 1 ? " in " + std::to_string(replicates) + " replicates"
                         : std::string()) +
         " would make " +
         (huge ? std::string("more than 2^64")
               : std::to_string(groups * perGroup)) +
         " pairs; a run writes at most " + std::to_string(kMaxDrawnPairs) +
         (replicates > 1 ? " (lower -s or --replicates)" : " (lower -s)");
  return false;
}

}  // namespace wp2d
