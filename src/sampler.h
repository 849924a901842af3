// Inverse-transform draws from the groups' cumulative distributions.
#ifndef WP2D_SAMPLER_H_
#define WP2D_SAMPLER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "run_state.h"

namespace wp2d {

// The most drawn pairs one run may write: the range of the per-group count
// itself. Beyond it a run would write tens of gigabytes for hours; it is
// refused before any draw.
inline constexpr uint64_t kMaxDrawnPairs = 2147483647;

// The threshold of a generator value r (0 <= r < 2^31): r / 2^31, exact in
// double precision, so 0 <= t <= 1 - 2^-31.
inline double threshold(uint32_t r) { return r * (1.0 / 2147483648.0); }

// The first entry of a group's distribution whose key is strictly greater
// than t (a key equal to t is passed over; among equal keys the first wins),
// as an index into [first, first + count); `count` when there is none.
// Logarithmic in count.
size_t upperBound(const idata* first, size_t count, double t);

// Returns false, with *err, when `groups` times `count` draws exceed
// kMaxDrawnPairs.
bool checkDrawBudget(size_t groups, int32_t count, std::string* err);

// Makes every draw of a run -- `count` per group, groups in order, values
// from a fresh LibcRandom -- and checks that each finds an entry. Returns
// true when all do; otherwise false with *failedGroup set to the index of
// the first group where a draw found none. A count of 0 or less draws
// nothing and never fails.
bool checkDraws(const std::vector<databydim1>& groups, int32_t count,
                size_t* failedGroup);

}  // namespace wp2d

#endif  // WP2D_SAMPLER_H_
