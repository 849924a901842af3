#include "aggregate.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace wp2d {

bool bytesLess(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  return c != 0 ? c < 0 : a.size() < b.size();
}

void groupRows(ReadResult* read) {
  std::vector<databydim1>& groups = read->groups;
  std::vector<idata>& rows = read->rows;
  if (read->runs.size() == groups.size()) {
    // One run per group: every group already stands together.
    const auto& runs = read->runs;
    for (size_t k = 0; k < runs.size(); ++k) {
      groups[runs[k].group].first = runs[k].firstRow;
    }
    return;
  }
  // Counting sort of the runs by group; each run moves as one block.
  uint64_t next = 0;
  for (databydim1& g : groups) {
    g.first = next;
    next += g.count;
  }
  std::vector<uint64_t> fill(groups.size());
  for (size_t k = 0; k < groups.size(); ++k) fill[k] = groups[k].first;
  std::vector<idata> grouped(rows.size());
  const auto& runs = read->runs;
  for (size_t k = 0; k < runs.size(); ++k) {
    const uint64_t begin = runs[k].firstRow;
    const uint64_t stop = k + 1 < runs.size() ? runs[k + 1].firstRow : rows.size();
    uint64_t& at = fill[runs[k].group];
    std::memcpy(&grouped[at], &rows[begin], (stop - begin) * sizeof(idata));
    at += stop - begin;
  }
  rows.swap(grouped);
}

void orderGroups(std::string_view text, std::vector<databydim1>* groups) {
  std::sort(groups->begin(), groups->end(),
            [text](const databydim1& a, const databydim1& b) {
              return bytesLess(text.substr(a.dim1, a.dim1Size),
                               text.substr(b.dim1, b.dim1Size));
            });
}

void sortGroups(std::vector<idata>* rows,
                const std::vector<databydim1>& groups) {
  const auto byProb = [](const idata& a, const idata& b) {
    return a.prob < b.prob;
  };
  for (const databydim1& g : groups) {
    idata* first = rows->data() + g.first;
    idata* last = first + g.count;
    if (std::is_sorted(first, last, byProb)) continue;
    std::stable_sort(first, last, byProb);
  }
}

bool buildCumulative(std::string_view text, std::string_view dim1Header,
                     std::vector<idata>* rows,
                     std::vector<databydim1>* groups, std::string* err) {
  for (databydim1& g : *groups) {
    idata* first = rows->data() + g.first;
    idata* last = first + g.count;
    double s = first->prob;
    double c = 0.0;
    bool ascending = true;
    for (idata* r = first + 1; r < last; ++r) {
      const double y = r->prob - c;
      const double t = s + y;
      c = (t - s) - y;
      if (!(t >= s)) ascending = false;
      s = t;
      r->prob = t;
      if (!std::isfinite(t)) {
        *err = "Error: the probabilities of ";
        err->append(dim1Header);
        *err += " \"";
        err->append(text.substr(g.dim1, g.dim1Size));
        *err +=
            "\" add up to a sum beyond the largest double "
            "(1.7976931348623157e308); no draw can be made from it";
        return false;
      }
    }
    if (!ascending) {
      std::stable_sort(first, last, [](const idata& a, const idata& b) {
        return a.prob < b.prob;
      });
    }
    g.maxKey = (last - 1)->prob;
  }
  return true;
}

}  // namespace wp2d
