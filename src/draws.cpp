#include "draws.h"

#include <algorithm>

namespace wp2d {

size_t upperBound(const RowEntry* entries, size_t n, double t) {
  const RowEntry* it = std::upper_bound(
      entries, entries + n, t,
      [](double value, const RowEntry& e) { return value < e.prob; });
  return static_cast<size_t>(it - entries);
}

EntryLocator::EntryLocator(const RowEntry* entries, size_t n, int32_t count,
                           DrawScratch* scratch)
    : entries_(entries), n_(n) {
  // Worth it only when the draws outnumber the cost of the table.
  if (n < 1024 || count < 0 || static_cast<size_t>(count) < n / 32 ||
      n > UINT32_MAX) {
    return;
  }
  unsigned bits = 10;
  while (bits < 22 && (size_t{1} << bits) < n) ++bits;
  shift_ = 31 - bits;
  const size_t buckets = size_t{1} << bits;
  std::vector<uint32_t>& guide = scratch->guide;
  guide.resize(buckets + 1);
  size_t i = 0;
  for (size_t b = 0; b <= buckets; ++b) {
    // The bucket's smallest threshold; for b = buckets this is 1.0, above
    // every threshold.
    const double start =
        static_cast<double>(b << shift_) * (1.0 / 2147483648.0);
    while (i < n && !(entries[i].prob > start)) ++i;
    guide[b] = static_cast<uint32_t>(i);
  }
  guide_ = guide.data();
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

}  // namespace wp2d
