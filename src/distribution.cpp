#include "distribution.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>


namespace wp2d {

namespace {

// Merges the sorted runs [l, lend) and [r, rend) of `from` into out,
// taking from the left run on ties (stable). The choice is made by mask
// arithmetic on the indexes, not by a branch: probabilities in random order
// would mispredict half of all branches.
void mergeRuns(const RowEntry* from, size_t l, size_t lend, size_t r, size_t rend,
               RowEntry* out) {
  while (l < lend && r < rend) {
    const size_t takeRight = from[r].prob < from[l].prob;
    const size_t mask = 0 - takeRight;
    *out++ = from[l ^ ((l ^ r) & mask)];
    r += takeRight;
    l += 1 - takeRight;
  }
  while (l < lend) *out++ = from[l++];
  while (r < rend) *out++ = from[r++];
}

// Stable bottom-up merge sort by probability, ping-ponging between rows and
// scratch; leaves the result in rows.
void mergeSortByProb(RowEntry* rows, size_t n, RowEntry* scratch) {
  // Runs of two, ordered in place.
  for (size_t i = 0; i + 1 < n; i += 2) {
    const size_t swap = rows[i + 1].prob < rows[i].prob;
    const RowEntry a = rows[i + swap], b = rows[i + 1 - swap];
    rows[i] = a;
    rows[i + 1] = b;
  }
  RowEntry* from = rows;
  RowEntry* to = scratch;
  for (size_t width = 2; width < n; width *= 2) {
    for (size_t i = 0; i < n; i += 2 * width) {
      const size_t mid = std::min(i + width, n);
      const size_t end = std::min(i + 2 * width, n);
      mergeRuns(from, i, mid, mid, end, to + i);
    }
    std::swap(from, to);
  }
  if (from != rows) std::memcpy(rows, from, n * sizeof(RowEntry));
}

}  // namespace

namespace {

// Stable insertion sort by probability; for rows that are nearly in order.
void insertionSortByProb(RowEntry* rows, size_t n) {
  for (size_t i = 1; i < n; ++i) {
    const RowEntry v = rows[i];
    size_t j = i;
    while (j > 0 && v.prob < rows[j - 1].prob) {
      rows[j] = rows[j - 1];
      --j;
    }
    rows[j] = v;
  }
}

// Groups up to this size are sorted by sortFewByProb, and need no scratch.
constexpr size_t kFewRows = 20;

// Stable sort by probability of 3 to kMax rows. Each row's place is the
// number of rows that go before it: those with a smaller probability, and
// the equal ones before it. Counting them takes a few vector compares and
// no branch, where an insertion sort of rows in random order mispredicts
// about once a row.
template <size_t kMax>
void sortByPlaces(RowEntry* rows, size_t n) {
  double prob[kMax];
  RowEntry given[kMax];
  for (size_t i = 0; i < n; ++i) {
    prob[i] = rows[i].prob;
    given[i] = rows[i];
  }
  for (size_t i = 0; i < n; ++i) {
    const double p = prob[i];
    size_t place = 0;
    for (size_t j = 0; j < i; ++j) place += prob[j] <= p;
    for (size_t j = i + 1; j < n; ++j) place += prob[j] < p;
    rows[place] = given[i];
  }
}

// Stable sort by probability of at most kFewRows rows. The counting loops
// are compiled for two bounds: with one bound of 20 they ran slower on
// groups of 16 rows or fewer.
void sortFewByProb(RowEntry* rows, size_t n) {
  if (n <= 2) {
    if (n == 2 && rows[1].prob < rows[0].prob) std::swap(rows[0], rows[1]);
  } else if (n <= 16) {
    sortByPlaces<16>(rows, n);
  } else {
    sortByPlaces<kFewRows>(rows, n);
  }
}

// A large bucket of the distribution sort is sorted by the same sort, to
// this depth; deeper, by a merge sort.
constexpr int kMaxBucketDepth = 3;

// Per-thread bucket boundaries of the distribution sort, and each row's
// bucket, reused across groups; one of each per depth.
BigArray<uint32_t>& bucketStarts(int depth) {
  static thread_local BigArray<uint32_t> starts[kMaxBucketDepth + 1];
  return starts[depth];
}
BigArray<uint32_t>& rowBuckets(int depth) {
  static thread_local BigArray<uint32_t> buckets[kMaxBucketDepth + 1];
  return buckets[depth];
}

// A double's bits as an unsigned number that orders like the double itself
// (-0.0 taken as 0.0, which it equals). REQUIRES: p is not a NaN.
uint64_t orderedBits(double p) {
  const double canonical = p + 0.0;  // -0.0 + 0.0 is +0.0
  uint64_t bits;
  std::memcpy(&bits, &canonical, sizeof bits);
  return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

// Buckets up to this size are sorted by one insertion pass over all rows.
// Weights bunched towards the smallest (squares of uniform numbers, say)
// put a dozen rows or so in the first buckets of a hundred-row group; the
// pass costs less than sorting every bucket on its own.
constexpr uint32_t kSmallBucket = 16;

// Groups from this size on are first dealt into 2^kTopBits buckets, each
// then sorted on its own while it is in the cache: a single pass over
// buckets as many as the rows would write all over the scratch memory.
constexpr size_t kTopLevelFrom = size_t{1} << 15;
constexpr unsigned kTopBits = 11;

void sortRowsWith(RowEntry* rows, size_t n, RowEntry* out, int depth);

// Deals rows[0, n) into numBuckets buckets by bucketOf, a non-decreasing
// function of the probability below numBuckets, and sorts each bucket
// stably, through `out` (n rows of working memory). Rows are dealt in the
// order given and each bucket is sorted stably, so the whole is sorted
// stably. When `mayDecline`, returns false without moving a row if a
// bucket would hold more than an eighth of the rows (and more than
// kSmallBucket): the buckets then fit the values badly.
template <typename BucketOf>
bool dealAndSort(RowEntry* rows, size_t n, RowEntry* out, int depth,
                 size_t numBuckets, BucketOf bucketOf, bool mayDecline) {
  BigArray<uint32_t>& starts = bucketStarts(depth);
  BigArray<uint32_t>& buckets = rowBuckets(depth);
  starts.resize(numBuckets + 1);
  std::fill(starts.begin(), starts.end(), 0u);
  buckets.resize(n);
  // The largest bucket is found as the rows are counted: far fewer steps
  // than the buckets, and the sums that follow are one chain of additions.
  uint32_t largest = 0;
  for (size_t k = 0; k < n; ++k) {
    const uint32_t b = bucketOf(rows[k]);
    buckets[k] = b;
    largest = std::max(largest, ++starts[b + 1]);
  }
  uint32_t sum = 0;
  for (size_t b = 1; b <= numBuckets; ++b) {
    sum += starts[b];
    starts[b] = sum;
  }
  if (mayDecline && largest > kSmallBucket && largest > n / 8) return false;
  for (size_t k = 0; k < n; ++k) out[starts[buckets[k]]++] = rows[k];
  if (largest <= kSmallBucket) {
    // Small buckets: one insertion pass over all rows moves each row at
    // most a few places, and only within its bucket.
    std::memcpy(rows, out, n * sizeof(RowEntry));
    insertionSortByProb(rows, n);
    return true;
  }
  // starts[b] is now the end of bucket b, which begins where b - 1 ends.
  // Sorted buckets go back to rows; a large bucket (values bunched far from
  // the rest, or repeated) is sorted in place in rows with out as its
  // scratch: dealt again over its own narrower range, or merge-sorted.
  size_t begin = 0;
  for (size_t b = 0; b < numBuckets; ++b) {
    const size_t size = starts[b] - begin;
    for (size_t k = begin; k < begin + size; ++k) rows[k] = out[k];
    if (size > kFewRows) {
      if (depth < kMaxBucketDepth) {
        sortRowsWith(rows + begin, size, out + begin, depth + 1);
      } else {
        mergeSortByProb(rows + begin, size, out + begin);
      }
    } else if (size > 1) {
      sortFewByProb(rows + begin, size);
    }
    begin = starts[b];
  }
  return true;
}

// sortRows with `out` as n rows of working memory; `depth` counts the
// buckets this group is part of.
void sortRowsWith(RowEntry* rows, size_t n, RowEntry* out, int depth) {
  size_t i = 1;
  while (i < n && !(rows[i].prob < rows[i - 1].prob)) ++i;
  if (i >= n) return;  // already in order
  if (n <= kFewRows) {
    sortFewByProb(rows, n);
    return;
  }
  if (n > UINT32_MAX) {
    mergeSortByProb(rows, n, out);
    return;
  }
  // Distribution sort: rows are dealt into buckets by a non-decreasing
  // function of the probability, and each bucket is then sorted stably.
  // Two such functions: one linear in the value, which suits values spread
  // evenly between the smallest and the largest, and the top bits of
  // orderedBits(p) - orderedBits(smallest), spaced about evenly on a log
  // scale, which suits values spread over several orders of magnitude.
  // The mean picks one: far below the middle of the range, the values are
  // spread on a log scale.
  // Four rows at a time, each into its own smallest, largest and sum, so
  // that the four chains of operations run side by side.
  double lo4[4], hi4[4], sum4[4];
  for (size_t j = 0; j < 4; ++j) {
    lo4[j] = hi4[j] = rows[0].prob;
    sum4[j] = 0.0;
  }
  size_t at = 0;
  for (; at + 4 <= n; at += 4) {
    for (size_t j = 0; j < 4; ++j) {
      const double p = rows[at + j].prob;
      lo4[j] = std::min(lo4[j], p);
      hi4[j] = std::max(hi4[j], p);
      sum4[j] += p;
    }
  }
  for (; at < n; ++at) {
    const double p = rows[at].prob;
    lo4[0] = std::min(lo4[0], p);
    hi4[0] = std::max(hi4[0], p);
    sum4[0] += p;
  }
  const double plo =
      std::min(std::min(lo4[0], lo4[1]), std::min(lo4[2], lo4[3]));
  const double phi =
      std::max(std::max(hi4[0], hi4[1]), std::max(hi4[2], hi4[3]));
  const uint64_t lo = orderedBits(plo);
  const uint64_t hi = orderedBits(phi);
  const int rangeBits = 64 - __builtin_clzll((hi - lo) | 1);
  if (n >= kTopLevelFrom) {
    // The top kTopBits bits of the range pick a row's bucket; rows are
    // dealt in order, so each bucket keeps the order given, and a bucket
    // sorted stably on its own leaves the whole sorted stably. A bucket
    // that holds most rows (values bunched) spans a range 2^kTopBits times
    // narrower, so repeating this ends.
    const int shift = rangeBits > static_cast<int>(kTopBits)
                          ? rangeBits - static_cast<int>(kTopBits)
                          : 0;
    const auto bucketOf = [lo, shift](const RowEntry& row) {
      return static_cast<size_t>((orderedBits(row.prob) - lo) >> shift);
    };
    uint32_t start[(size_t{1} << kTopBits) + 1] = {};
    for (size_t k = 0; k < n; ++k) ++start[bucketOf(rows[k]) + 1];
    for (size_t b = 0; b < (size_t{1} << kTopBits); ++b) {
      start[b + 1] += start[b];
    }
    uint32_t fill[size_t{1} << kTopBits];
    std::memcpy(fill, start, sizeof fill);
    for (size_t k = 0; k < n; ++k) out[fill[bucketOf(rows[k])]++] = rows[k];
    for (size_t b = 0; b < (size_t{1} << kTopBits); ++b) {
      const size_t begin = start[b];
      const size_t size = start[b + 1] - begin;
      if (size == 0) continue;
      std::memcpy(static_cast<void*>(rows + begin), out + begin,
                  size * sizeof(RowEntry));
      sortRowsWith(rows + begin, size, out + begin, depth);
    }
    return;
  }
  // About 2n to 4n buckets: most hold no row or one.
  const int countBits = 64 - __builtin_clzll(n) + 1;
  const size_t linearBuckets = size_t{1} << countBits;
  const double mean = ((sum4[0] + sum4[1]) + (sum4[2] + sum4[3])) /
                      static_cast<double>(n);
  // (p - plo) * scale is non-decreasing in p, 0 at plo and about
  // linearBuckets at phi; an infinite or zero scale (a range too wide or
  // too narrow for a double) leaves the values to the log scale.
  const double scale = static_cast<double>(linearBuckets) / (phi - plo);
  if (std::isfinite(scale) && scale > 0.0 && (mean - plo) * 8.0 >= phi - plo &&
      dealAndSort(
          rows, n, out, depth, linearBuckets,
          [plo, scale, top = static_cast<double>(linearBuckets - 1)](
              const RowEntry& row) {
            return static_cast<uint32_t>(
                std::min((row.prob - plo) * scale, top));
          },
          true)) {
    return;
  }
  // (hi - lo) >> shift < 2^countBits.
  const int shift = rangeBits > countBits ? rangeBits - countBits : 0;
  dealAndSort(
      rows, n, out, depth, static_cast<size_t>((hi - lo) >> shift) + 1,
      [lo, shift](const RowEntry& row) {
        return static_cast<uint32_t>((orderedBits(row.prob) - lo) >> shift);
      },
      false);
}

}  // namespace

void sortRows(RowEntry* rows, size_t n, RowArray* scratch) {
  if (n > kFewRows) scratch->reserve(n);
  sortRowsWith(rows, n, scratch->data(), 0);
}

void sortRows(RowEntry* rows, size_t n, RowEntry* scratch) {
  sortRowsWith(rows, n, scratch, 0);
}

bool buildCumulative(RowEntry* rows, size_t n, double* maxKey) {
  double s = rows[0].prob;
  double c = 0.0;
  bool ascending = true;
  for (size_t i = 1; i < n; ++i) {
    const double y = rows[i].prob - c;
    const double t = s + y;
    c = (t - s) - y;
    if (!(t >= s)) ascending = false;
    s = t;
    rows[i].prob = t;
  }
  // An overflow makes t infinite and every later value infinite or NaN, so
  // checking the last one suffices.
  if (!std::isfinite(s)) return false;
  if (!ascending) {
    std::stable_sort(rows, rows + n, [](const RowEntry& a, const RowEntry& b) {
      return a.prob < b.prob;
    });
  }
  *maxKey = rows[n - 1].prob;
  return true;
}

}  // namespace wp2d
