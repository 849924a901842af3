// Record types shared by the stages of a run, and the run state that the
// stages fill one after the other.
#ifndef WP2D_RUN_STATE_H_
#define WP2D_RUN_STATE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "big_array.h"

namespace wp2d {

// One row of a group's distribution, kept compact: the row's dim2 is the
// text that starts at offset `dim2` of the dim2 texts and ends at the next
// field delimiter. `prob` holds the row's probability as read, and once the
// distribution is built, its cumulative key (see aggregate.h).
struct idata {
  double prob;
  uint64_t dim2;
};
static_assert(sizeof(idata) == 16);

// The dim2 field that starts at `offset`.
// REQUIRES: a `delim` byte ends the field, as in an accepted line.
std::string_view dim2Text(std::string_view text, char delim, uint64_t offset);

using RowArray = BigArray<idata>;

// A stretch of consecutive data lines of the input that share one dim1.
struct RowRun {
  uint64_t dim2;      // offset of the run's first dim2 in the dim2 texts
  uint64_t rows;      // data lines in the run (skipped empty lines excluded)
  uint64_t firstRow;  // the run's rows in the row notes, in file order
  uint32_t group;     // index into the groups in order of first appearance
  uint32_t nextRun;   // next run of the same group, or kNoRun
};
inline constexpr uint32_t kNoRun = UINT32_MAX;

// What the checking pass keeps of each data line, in file order, besides its
// dim2 text: the line's probability, and how many bytes its dim2 lies after
// the previous line's in the dim2 texts (0 for a run's first line). A run
// ends before a line whose step would be kMaxStep or more, so every step
// fits.
struct RowNotes {
  BigArray<double> prob;
  BigArray<uint16_t> step;
};
inline constexpr uint64_t kMaxStep = 0xFFFF;

using RunArray = BigArray<RowRun>;

// One group: every row with the same dim1.
struct databydim1 {
  uint64_t dim1;      // offset of the dim1 field in the input text
  uint64_t dim1Size;  // its length in bytes
  uint64_t rows;      // data lines of the group
  uint32_t firstRun;  // the group's runs, in file order
  uint32_t lastRun;
  uint64_t first;  // the group's slice of RunState::placed, when used
};

// Everything the stages share.
struct RunState {
  std::string dim1_header = "Dim1";
  std::string dim2_header = "Dim2";
  char fieldDelimiter = '\t';
  bool inputFile_has_headers = true;

  // Groups in ascending unsigned byte order of dim1, once ordered; their
  // dim1 texts lie in `keys`.
  std::vector<databydim1> aggregatedData;
  BigArray<char> keys;
  // The dim2 field of every data line, each followed by fieldDelimiter.
  BigArray<char> dim2s;
  RunArray runs;
  RowNotes notes;
  // When the groups are scattered in short runs, every row is copied once
  // into its group's slice here, and each slice then becomes the group's
  // distribution in place; otherwise this stays empty and each group's rows
  // are gathered from the notes when its turn comes.
  RowArray placed;
  bool usePlaced = false;
  // The dim2 offsets of every drawn pair, `count` per group in key order,
  // kept when the draws are made ahead of writing (resultsKept); otherwise
  // the writer draws again as it writes.
  BigArray<uint64_t> results;
  bool resultsKept = false;

  std::string_view dim1Of(const databydim1& g) const {
    return std::string_view(keys.data() + g.dim1, g.dim1Size);
  }
  std::string_view dim2Texts() const {
    return std::string_view(dim2s.data(), dim2s.size());
  }
};

inline std::string_view dim2Text(std::string_view text, char delim,
                                 uint64_t offset) {
  return text.substr(offset, text.find(delim, offset) - offset);
}

}  // namespace wp2d

#endif  // WP2D_RUN_STATE_H_
