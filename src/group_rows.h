// Bringing each group's rows together, a range of groups at a time.
//
// The reading threads keep rows in file order, each row marked with its
// group's rank. The groups are taken in key order in ranges of about
// `maxRows` rows (a larger group on its own); a range's rows are gathered
// into one buffer, group after group, each group's rows in file order. A
// range goes over the ranks of the runs where rows are kept by runs, and
// over its own rows where each row keeps its rank (sorted by range first,
// sortRowsByRange); the buffer is reused from range to range.
#ifndef WP2D_GROUP_ROWS_H_
#define WP2D_GROUP_ROWS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "distribution.h"
#include "loader.h"
#include "parallel.h"

namespace wp2d {

// Groups [first, last) in key order.
struct GroupRange {
  size_t first = 0;
  size_t last = 0;
};

// The rows a range of `in` should hold, for a run on `workers` workers.
// Where rows are kept by runs, every range goes over every run's rank, so
// ranges are few there: all the passes together go over about half as many
// entries as there are rows. Rows that keep their rank one by one are
// sorted by range and cost a range nothing more: there ranges of 65,536
// rows, whose entries (a megabyte) stay in the cache while their groups are
// sorted, built and drawn. Enough ranges for every worker; while some chunk
// keeps a rank per row, at most kMaxRanges of them (each such chunk notes
// where each range's rows begin) up to 2^23 rows a range.
uint64_t rowsPerRange(const LoadedInput& in, unsigned workers);
inline constexpr uint64_t kMaxRanges = 4096;

// Splits the groups into consecutive ranges of at most `maxRows` rows each
// (a group with more rows makes a range on its own) and at most `maxDraws`
// draws of `drawsPerGroup` each (a group with more draws likewise).
std::vector<GroupRange> splitGroups(const LoadedInput& in, uint64_t maxRows,
                                    uint64_t drawsPerGroup, uint64_t maxDraws);

// Sorts the rows of every chunk that keeps a group per row by the range of
// `ranges` (consecutive, from rank 0 to the last group) their group is in,
// stably, so that gathering one of these ranges reads only its own rows: a
// pass over all rows' ranks per range costs more than the sort once there
// are a few ranges. A group's rows stay in file order. Does nothing for a
// single range, or when every chunk keeps runs. REQUIRES: orderGroups() was called on `in`.
void sortRowsByRange(const std::vector<GroupRange>& ranges, WorkerPool* pool,
                     LoadedInput* in);

// The rows of one range of groups, gathered.
class GroupRows {
 public:
  // Gathers the rows of `range`; replaces what was gathered before.
  // REQUIRES: orderGroups() was called on `in`.
  void gather(const LoadedInput& in, const GroupRange& range);
  // The same for the one group `rank`, every worker of `pool` taking a share
  // of the chunks (a group of millions of rows).
  void gatherOne(const LoadedInput& in, size_t rank, WorkerPool* pool);

  // Group `rank` (within the gathered range): its rows and their number.
  RowEntry* rows(size_t rank) { return rows_.data() + start(rank); }
  size_t count(size_t rank) const {
    return static_cast<size_t>(starts_[rank - first_ + 1] - start(rank));
  }

 private:
  uint64_t start(size_t rank) const { return starts_[rank - first_]; }

  size_t first_ = 0;
  BigArray<uint64_t> starts_;  // per group of the range, and its end
  BigArray<uint64_t> fill_;
  RowArray rows_;
};

}  // namespace wp2d

#endif  // WP2D_GROUP_ROWS_H_
