// Grouping, ordering and the cumulative distributions of the groups.
#ifndef WP2D_AGGREGATE_H_
#define WP2D_AGGREGATE_H_

#include <string>
#include <string_view>
#include <vector>

#include "reader.h"
#include "run_state.h"

namespace wp2d {

// Unsigned byte-wise order of two byte strings; a prefix comes before its
// extensions.
bool bytesLess(std::string_view a, std::string_view b);

// Makes every group's rows one slice of `read->rows`, keeping file order
// within a group, and fills each group's `first` and `count`. Rows that
// already stand together are left in place.
void groupRows(ReadResult* read);

// Orders groups by their dim1 in unsigned byte order. Every dim1 value forms
// exactly one group, so the order is total.
void orderGroups(std::string_view text, std::vector<databydim1>* groups);

// Sorts each group's slice by probability, ascending; rows with equal
// probabilities keep their file order (so the result does not depend on the
// sort algorithm or the platform). -0.0 and 0.0 count as equal.
void sortGroups(std::vector<idata>* rows, const std::vector<databydim1>& groups);

// Replaces each row's probability by its cumulative key: the Kahan-
// compensated running sum of the group's probabilities up to and including
// that row, taken in slice order, computed as
//     y = prob - c;  t = s + y;  c = (t - s) - y;  s = t;   key = t
// (the first row's key is its probability, with c = 0). Each operation is
// an IEEE double operation rounded on its own; the build disables FP
// contraction so the compiler cannot fuse or reorder them.
// Each slice then stands in ascending key order, equal keys in slice order,
// which is the order a multimap would keep; `maxKey` is the last key.
// A running sum that leaves the finite doubles makes the call return false
// with *err naming the group (`dim1Header` names the dimension).
bool buildCumulative(std::string_view text, std::string_view dim1Header,
                     std::vector<idata>* rows,
                     std::vector<databydim1>* groups, std::string* err);

}  // namespace wp2d

#endif  // WP2D_AGGREGATE_H_
