#include "group_rows.h"

#include <algorithm>

namespace wp2d {

uint64_t rowsPerRange(const LoadedInput& in, unsigned workers) {
  constexpr uint64_t kMin = uint64_t{1} << 16;
  constexpr uint64_t kMax = uint64_t{1} << 23;
  uint64_t ranges = in.rows / (2 * in.runEntries() + 1);
  if (in.anyGroupPerRow()) ranges = std::min(ranges, kMaxRanges);
  ranges = std::max<uint64_t>(ranges, uint64_t{4} * workers);
  return std::clamp<uint64_t>(in.rows / ranges + 1, kMin, kMax);
}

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

void sortRowsByRange(const std::vector<GroupRange>& ranges, WorkerPool* pool,
                     LoadedInput* in) {
  in->rangesSorted.clear();
  for (ChunkRows& chunk : in->chunks) chunk.rangeBegin.clear();
  const size_t numRanges = ranges.size();
  if (!in->anyGroupPerRow() || numRanges <= 1 || numRanges > UINT16_MAX) {
    return;
  }
  // Each rank's range.
  BigArray<uint16_t> rangeOf;
  rangeOf.resize(in->groups());
  for (size_t r = 0; r < numRanges; ++r) {
    std::fill(rangeOf.begin() + static_cast<std::ptrdiff_t>(ranges[r].first),
              rangeOf.begin() + static_cast<std::ptrdiff_t>(ranges[r].last),
              static_cast<uint16_t>(r));
  }
  TaskCounter tasks(in->chunks.size());
  pool->runOn(in->chunks.size(), [&](unsigned) {
    // A counting sort through buffers reused from chunk to chunk.
    static thread_local BigArray<uint16_t> rowRange;
    static thread_local BigArray<uint32_t> groups;
    static thread_local BigArray<double> probs;
    static thread_local BigArray<uint32_t> dim2s;
    size_t c;
    while (tasks.next(&c)) {
      ChunkRows& chunk = in->chunks[c];
      if (chunk.byRuns) continue;
      RowStore& store = in->stores[chunk.store];
      const auto n = static_cast<size_t>(chunk.rows);
      uint32_t* const group = store.group.data() + chunk.firstGroup;
      double* const prob = store.prob.data() + chunk.firstRow;
      uint32_t* const dim2 = store.dim2.data() + chunk.firstDim2;
      std::vector<uint64_t>& begin = chunk.rangeBegin;
      begin.assign(numRanges + 1, 0);
      rowRange.resize(n);
      for (size_t i = 0; i < n; ++i) {
        const uint16_t r = rangeOf[group[i]];
        rowRange[i] = r;
        ++begin[r + 1];
      }
      for (size_t r = 0; r < numRanges; ++r) begin[r + 1] += begin[r];
      groups.resize(n);
      probs.resize(n);
      dim2s.resize(n);
      std::vector<uint64_t> fill(begin.begin(), begin.end() - 1);
      for (size_t i = 0; i < n; ++i) {
        const auto to = static_cast<size_t>(fill[rowRange[i]]++);
        groups[to] = group[i];
        probs[to] = prob[i];
        dim2s[to] = dim2[i];
      }
      std::copy_n(groups.data(), n, group);
      std::copy_n(probs.data(), n, prob);
      std::copy_n(dim2s.data(), n, dim2);
    }
  });
  for (const GroupRange& range : ranges) {
    in->rangesSorted.push_back(range.first);
  }
  in->rangesSorted.push_back(ranges.back().last);
}

namespace {

// Which of the ranges the rows are sorted by `range` is, if it is one
// (SIZE_MAX if not).
size_t sortedBy(const LoadedInput& in, const GroupRange& range) {
  const std::vector<size_t>& firsts = in.rangesSorted;
  const auto at = std::lower_bound(firsts.begin(), firsts.end(), range.first);
  if (at != firsts.end() && *at == range.first && at + 1 != firsts.end() &&
      at[1] == range.last) {
    return static_cast<size_t>(at - firsts.begin());
  }
  return SIZE_MAX;
}

// The rows of a chunk that keeps a group per row to read for the range the
// rows are sorted by (`sorted`, see sortedBy): all of them, or the range's
// own.
void rowsToRead(const ChunkRows& chunk, size_t sorted, uint64_t* begin,
                uint64_t* end) {
  *begin = 0;
  *end = chunk.rows;
  if (sorted < chunk.rangeBegin.size()) {
    *begin = chunk.rangeBegin[sorted];
    *end = chunk.rangeBegin[sorted + 1];
  }
}

// One pass over the rows of `chunk` (or over the range's own, where sorted
// by range); the rows of groups [lo, lo + span) go to their group's next
// place: group lo + k's at out[fill[k]] on.
void gatherChunk(const LoadedInput& in, const ChunkRows& chunk, uint32_t lo,
                 uint32_t span, size_t sorted, RowEntry* out, uint64_t* fill) {
  const RowStore& store = in.stores[chunk.store];
  const double* const prob = store.prob.data() + chunk.firstRow;
  const char* const text = store.dim2Text.data() + chunk.dim2Begin;
  if (chunk.byRuns) {
    // A run of the range goes to its group's next places at once.
    const GroupRun* const run = store.runs.data() + chunk.firstGroup;
    const uint8_t* const size = store.dim2Size.data() + chunk.firstDim2;
    uint64_t i = 0;
    for (uint64_t j = 0; j < chunk.runs; ++j) {
      const uint32_t k = run[j].group - lo;
      const uint64_t end = i + run[j].rows;
      if (k < span) {
        RowEntry* to = out + fill[k];
        fill[k] += run[j].rows;
        Dim2Walk walk(text + run[j].text, store.delim);
        for (; i < end; ++i) *to++ = RowEntry{prob[i], walk.next(size[i])};
      }
      i = end;
    }
    return;
  }
  const uint32_t* const group = store.group.data() + chunk.firstGroup;
  const uint32_t* const dim2 = store.dim2.data() + chunk.firstDim2;
  uint64_t i, end;
  rowsToRead(chunk, sorted, &i, &end);
  for (; i < end; ++i) {
    const uint32_t k = group[i] - lo;
    if (k < span) out[fill[k]++] = RowEntry{prob[i], text + dim2[i]};
  }
}

// The rows group `rank` has in `chunk`.
uint64_t rowsIn(const LoadedInput& in, const ChunkRows& chunk, size_t rank,
                size_t sorted) {
  const RowStore& store = in.stores[chunk.store];
  const auto k = static_cast<uint32_t>(rank);
  uint64_t n = 0;
  if (chunk.byRuns) {
    const GroupRun* const run = store.runs.data() + chunk.firstGroup;
    for (uint64_t j = 0; j < chunk.runs; ++j) {
      if (run[j].group == k) n += run[j].rows;
    }
    return n;
  }
  const uint32_t* const group = store.group.data() + chunk.firstGroup;
  uint64_t i, end;
  rowsToRead(chunk, sorted, &i, &end);
  for (; i < end; ++i) n += group[i] == k;
  return n;
}

}  // namespace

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
  std::copy(starts_.begin(), starts_.end() - 1, fill_.begin());
  rows_.resize(static_cast<size_t>(total));
  const size_t sorted = sortedBy(in, range);
  for (const ChunkRows& chunk : in.chunks) {
    gatherChunk(in, chunk, static_cast<uint32_t>(range.first),
                static_cast<uint32_t>(n), sorted, rows_.data(), fill_.data());
  }
}

void GroupRows::gatherOne(const LoadedInput& in, size_t rank,
                          WorkerPool* pool) {
  first_ = rank;
  starts_.resize(2);
  starts_[0] = 0;
  starts_[1] = in.rowsOfRank(rank);
  rows_.resize(static_cast<size_t>(starts_[1]));
  const size_t sorted = sortedBy(in, GroupRange{rank, rank + 1});
  const size_t chunks = in.chunks.size();
  // Where each chunk's rows of the group go: after the earlier chunks'.
  std::vector<uint64_t> at(chunks + 1, 0);
  {
    TaskCounter tasks(chunks);
    pool->runOn(chunks, [&](unsigned) {
      size_t c;
      while (tasks.next(&c)) at[c + 1] = rowsIn(in, in.chunks[c], rank, sorted);
    });
  }
  for (size_t c = 0; c < chunks; ++c) at[c + 1] += at[c];
  TaskCounter tasks(chunks);
  pool->runOn(chunks, [&](unsigned) {
    size_t c;
    while (tasks.next(&c)) {
      uint64_t fill = at[c];
      gatherChunk(in, in.chunks[c], static_cast<uint32_t>(rank), 1, sorted,
                  rows_.data(), &fill);
    }
  });
}

}  // namespace wp2d
