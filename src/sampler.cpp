#include "sampler.h"

#include <algorithm>

#include "libc_rand.h"

namespace wp2d {

size_t upperBound(const idata* first, size_t count, double t) {
  const idata* it = std::upper_bound(
      first, first + count, t,
      [](double value, const idata& e) { return value < e.prob; });
  return static_cast<size_t>(it - first);
}

bool checkDrawBudget(size_t groups, int32_t count, std::string* err) {
  if (count <= 0 || groups == 0) return true;
  const auto perGroup = static_cast<uint64_t>(count);
  if (groups <= kMaxDrawnPairs / perGroup) return true;
  *err = "Error: " + std::to_string(groups) + " groups with " +
         std::to_string(count) + " draws each would make " +
         (groups > UINT64_MAX / perGroup
              ? std::string("more than 2^64")
              : std::to_string(groups * perGroup)) +
         " pairs; a run writes at most " + std::to_string(kMaxDrawnPairs) +
         " (lower -s)";
  return false;
}

bool checkDraws(const std::vector<databydim1>& groups, int32_t count,
                size_t* failedGroup) {
  if (count <= 0) return true;
  LibcRandom rng;
  for (size_t k = 0; k < groups.size(); ++k) {
    // A draw fails when its threshold reaches the group's largest key, so
    // only the largest value drawn for the group matters.
    uint32_t largest = 0;
    for (int32_t i = 0; i < count; ++i) largest = std::max(largest, rng.next());
    if (threshold(largest) >= groups[k].maxKey) {
      *failedGroup = k;
      return false;
    }
  }
  return true;
}

}  // namespace wp2d
