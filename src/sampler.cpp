/*
 * Searches cumulative keys for the entry a threshold selects, and caps a run's total draws.
 */
#include "sampler.h"

#include <algorithm>

namespace wp2d {

size_t upperBound(const idata* entries, size_t n, double t) {
  // Needs ascending keys: 0.2, 0.5, 1.0 with t = 0.5 give 2.
  const idata* it = std::upper_bound(
      entries, entries + n, t,
      [](double value, const idata& e) { return value < e.prob; });
  return static_cast<size_t>(it - entries);
}

bool checkDrawBudget(size_t groups, int32_t count, std::string* err) {
  // Past here perGroup is at least 1, so dividing by it is defined.
  if (count <= 0 || groups == 0) return true;
  const auto perGroup = static_cast<uint64_t>(count);
  // Dividing avoids a product that could wrap: a count of 1000000 allows 2147 groups, not 2148.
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

}  // namespace wp2d
