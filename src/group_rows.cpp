/*
 * Cuts the groups into consecutive ranges and lays out a range's rows group by group.
 * splitGroups() needs only each rank's row count; gather() first turns the counts into offsets,
 * then goes over the chunks to place the rows. Taking the chunks in order keeps each group's rows
 * in file order.
 */
#include "group_rows.h"

#include <algorithm>

namespace wp2d {

std::vector<GroupRange> splitGroups(const LoadedInput& in, uint64_t maxRows,
                                    uint64_t drawsPerGroup,
                                    uint64_t maxDraws) {
  std::vector<GroupRange> ranges;
  const size_t groups = in.groups();
  size_t first = 0;
  uint64_t rows = 0, draws = 0;
  for (size_t k = 0; k < groups; ++k) {
    const uint64_t r = in.rowsOfRank(k);
    // The limits are tested before group k is added, and k > first keeps a range from closing
    // empty: rows 3, 1, 5, 2, 1 with maxRows 4 give [0, 2), [2, 3), [3, 5).
    if (k > first &&
        (rows + r > maxRows || draws + drawsPerGroup > maxDraws)) {
      ranges.push_back(GroupRange{first, k});
      first = k;
      rows = 0;
      draws = 0;
    }
    rows += r;
    draws += drawsPerGroup;
  }
  if (first < groups) ranges.push_back(GroupRange{first, groups});
  return ranges;
}

void GroupRows::gather(const LoadedInput& in, const GroupRange& range) {
  first_ = range.first;
  const size_t n = range.last - range.first;
  starts_.resize(n + 1);
  uint64_t total = 0;
  for (size_t k = 0; k < n; ++k) {
    starts_[k] = total;
    total += in.rowsOfRank(range.first + k);
  }
  starts_[n] = total;
  fill_.resize(n);
  // fill_ moves on as rows are placed; starts_ must stay unchanged for rows() and count().
  std::copy(starts_.begin(), starts_.end() - 1, fill_.begin());
  rows_.resize(static_cast<size_t>(total));
  RowEntry* const out = rows_.data();
  uint64_t* const fill = fill_.data();
  const auto lo = static_cast<uint32_t>(range.first);
  const auto span = static_cast<uint32_t>(n);
  // One pass over every row in file order; the rows of the range's groups
  // go to their group's next place.
  for (const ChunkRows& chunk : in.chunks) {
    const RowStore& store = in.stores[chunk.store];
    const double* const prob = store.prob.data() + chunk.firstRow;
    const char* const text = store.dim2Text.data() + chunk.dim2Begin;
    if (chunk.byRuns) {
      // A run of the range goes to its group's next places at once.
      const GroupRun* const run = store.runs.data() + chunk.firstGroup;
      const uint8_t* const size = store.dim2Size.data() + chunk.firstDim2;
      uint64_t i = 0;
      for (uint64_t j = 0; j < chunk.runs; ++j) {
        // Unsigned subtraction makes one comparison enough: with lo 5, group 3 wraps to 4294967294
        // and fails k < span.
        const uint32_t k = run[j].group - lo;
        const uint64_t end = i + run[j].rows;
        if (k < span) {
          RowEntry* to = out + fill[k];
          fill[k] += run[j].rows;
          Dim2Walk walk(text + run[j].text, store.delim);
          for (; i < end; ++i) *to++ = RowEntry{prob[i], walk.next(size[i])};
        }
        // prob and size are indexed by row, so a skipped run must move i too.
        i = end;
      }
      continue;
    }
    const uint32_t* const group = store.group.data() + chunk.firstGroup;
    const uint32_t* const dim2 = store.dim2.data() + chunk.firstDim2;
    for (uint64_t i = 0; i < chunk.rows; ++i) {
      const uint32_t k = group[i] - lo;
      if (k < span) out[fill[k]++] = RowEntry{prob[i], text + dim2[i]};
    }
  }
}

}  // namespace wp2d
