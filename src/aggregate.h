// Ordering the groups and building each group's cumulative distribution.
#ifndef WP2D_AGGREGATE_H_
#define WP2D_AGGREGATE_H_

#include <cstddef>
#include <string_view>
#include <vector>

#include "run_state.h"

namespace wp2d {

// Unsigned byte-wise order of two byte strings; a prefix comes before its
// extensions.
bool bytesLess(std::string_view a, std::string_view b);

// Orders groups by their dim1 (at its offset in `text`, the key arena) in
// unsigned byte order. Every dim1 value forms exactly one group, so the
// order is total.
void orderGroups(std::string_view text, std::vector<databydim1>* groups);

// Sorts a group's rows by probability, ascending, with a stable sort: rows
// with equal probabilities keep the order given (file order), so the result
// is the same on every platform. -0.0 and 0.0 count as equal. *scratch is
// working memory, grown as needed and reusable across calls.
void sortRows(idata* rows, size_t n, RowArray* scratch);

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
bool buildCumulative(idata* rows, size_t n, double* maxKey);

// Gathers one group's rows from the row notes into *rows (cleared first),
// sorts them and builds their distribution (sortRows, buildCumulative).
// *scratch is the sort's working memory. Returns false when the group's
// running sum leaves the finite doubles.
bool buildGroupDistribution(const databydim1& group, const RunArray& runs,
                            const RowNotes& notes, RowArray* rows,
                            RowArray* scratch, double* maxKey);

// A group's cumulative distribution: entries ordered by key, the largest
// being maxKey.
struct Distribution {
  const idata* entries;
  size_t n;
  double maxKey;
};

// Builds the distribution of group g of *state: in place in state->placed
// when the rows were placed there, otherwise gathered into *rows.
// Returns false when the group's running sum leaves the finite doubles.
bool buildDistribution(RunState* state, const databydim1& g, RowArray* rows,
                       RowArray* scratch, Distribution* out);

// The distribution of a group that buildDistribution() has built before:
// the placed slice as it stands, or gathered and built again into *rows (the
// same entries in the same order).
void builtDistribution(const RunState& state, const databydim1& g,
                       RowArray* rows, RowArray* scratch, Distribution* out);

}  // namespace wp2d

#endif  // WP2D_AGGREGATE_H_
