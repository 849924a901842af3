/*
 * Orders groups by their key bytes and turns one group's rows into a cumulative distribution.
 * buildGroupDistribution() chains the steps: it gathers the rows, sorts them and sums them in
 * place, so the sum runs from the smallest probability up. The running sums overwrite prob, and a
 * rebuild has to gather the rows again.
 */
#include "aggregate.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "reader.h"

namespace wp2d {

bool bytesLess(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  // An empty view may hold a null pointer, which memcmp must not get even for zero bytes.
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  return c != 0 ? c < 0 : a.size() < b.size();
}

void orderGroups(std::string_view text, std::vector<databydim1>* groups) {
  std::sort(groups->begin(), groups->end(),
            [text](const databydim1& a, const databydim1& b) {
              return bytesLess(text.substr(a.dim1, a.dim1Size),
                               text.substr(b.dim1, b.dim1Size));
            });
}

void sortRows(idata* rows, size_t n) {
  const auto byProb = [](const idata& a, const idata& b) {
    // std::sort is not stable, so dim2 decides between equal probabilities.
    return a.prob < b.prob || (!(b.prob < a.prob) && a.dim2 < b.dim2);
  };
  if (std::is_sorted(rows, rows + n, byProb)) return;
  std::sort(rows, rows + n, byProb);
}

bool buildCumulative(idata* rows, size_t n, double* maxKey) {
  // The first probability already is its key: 0.25, 0.25, 0.5 becomes 0.25, 0.5, 1.0.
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
  // A negative y can put a key below its predecessor. Sorting comes after the finite check because
  // NaN would break the comparison.
  if (!ascending) {
    std::stable_sort(rows, rows + n, [](const idata& a, const idata& b) {
      return a.prob < b.prob;
    });
  }
  *maxKey = rows[n - 1].prob;
  return true;
}

bool buildGroupDistribution(std::string_view text, char fieldDelimiter,
                            const databydim1& group,
                            const std::vector<RowRun>& runs, RowArray* rows,
                            double* maxKey) {
  rows->clear();
  readGroupRows(text, fieldDelimiter, group, runs, rows);
  sortRows(rows->data(), rows->size());
  return buildCumulative(rows->data(), rows->size(), maxKey);
}

}  // namespace wp2d
