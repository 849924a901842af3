// Inverse-transform draws from a group's cumulative distribution.
#ifndef WP2D_SAMPLER_H_
#define WP2D_SAMPLER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "libc_rand.h"
#include "run_state.h"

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
size_t upperBound(const idata* entries, size_t n, double t);

// Returns false, with *err, when `groups` times `count` draws exceed
// kMaxDrawnPairs.
bool checkDrawBudget(size_t groups, int32_t count, std::string* err);

// Makes `count` draws from one group's distribution (entries ordered by key,
// the largest being maxKey), each with the next value of *rng, and calls
// onDraw(entry) for each drawn entry in order. Returns false as soon as a
// draw finds no entry (its threshold reaches maxKey).
template <typename OnDraw>
bool drawGroup(const idata* entries, size_t n, double maxKey, int32_t count,
               LibcRandom* rng, OnDraw&& onDraw) {
  for (int32_t i = 0; i < count; ++i) {
    const double t = threshold(rng->next());
    if (!(t < maxKey)) return false;
    onDraw(entries[upperBound(entries, n, t)]);
  }
  return true;
}

// The same draws, only checked: true when none fails. Only the largest
// threshold can fail, so no search is needed.
inline bool checkGroupDraws(double maxKey, int32_t count, LibcRandom* rng) {
  uint32_t largest = 0;
  for (int32_t i = 0; i < count; ++i) largest = std::max(largest, rng->next());
  return count <= 0 || threshold(largest) < maxKey;
}

}  // namespace wp2d

#endif  // WP2D_SAMPLER_H_
