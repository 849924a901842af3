// Building a group's cumulative distribution from its rows.
#ifndef WP2D_DISTRIBUTION_H_
#define WP2D_DISTRIBUTION_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "big_array.h"

namespace wp2d {

// One row of a group, gathered for its distribution: the row's probability
// (replaced by its cumulative key once the distribution is built) and its
// dim2 text, which ends at the next field delimiter.
struct RowEntry {
  double prob;
  const char* dim2;
};
static_assert(sizeof(RowEntry) == 16 || sizeof(void*) < 8);

using RowArray = BigArray<RowEntry>;

// The dim2 text of a row: up to the field delimiter that follows it.
inline std::string_view dim2Of(const RowEntry& row, char delim) {
  const void* end = rawmemchr(row.dim2, delim);  // every dim2 has one
  return std::string_view(
      row.dim2, static_cast<size_t>(static_cast<const char*>(end) - row.dim2));
}

// Sorts a group's rows by probability, ascending, with a stable sort: rows
// with equal probabilities keep the order given (file order), so the result
// is the same on every platform. -0.0 and 0.0 count as equal. *scratch is
// working memory, grown as needed and reusable across calls.
void sortRows(RowEntry* rows, size_t n, RowArray* scratch);
// The same with scratch[0, n) as the working memory.
void sortRows(RowEntry* rows, size_t n, RowEntry* scratch);

// Replaces each row's probability by its cumulative key: the Kahan-
// compensated running sum of the group's probabilities up to and including
// that row, taken in the order given (smallest first after sortRows):
//     y = prob - c;  t = s + y;  c = (t - s) - y;  s = t;   key = t
// with s = the first probability and c = 0 to start. Each operation is an
// IEEE double operation rounded on its own; the build disables FP
// contraction, so the compiler can neither fuse nor reorder them.
// The rows then stand in ascending key order, equal keys in the order given
// (the order an ordered multimap keeps), and *maxKey is the last key.
// Returns false, leaving the rows half-built, when a running sum leaves the
// finite doubles.
// REQUIRES: n >= 1.
bool buildCumulative(RowEntry* rows, size_t n, double* maxKey);

}  // namespace wp2d

#endif  // WP2D_DISTRIBUTION_H_
