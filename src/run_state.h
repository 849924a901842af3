// Record types shared by the stages of a run, and the run state that the
// stages fill one after the other.
#ifndef WP2D_RUN_STATE_H_
#define WP2D_RUN_STATE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "input_file.h"

namespace wp2d {

// One input row, kept compact: the row's dim1 is the group it belongs to and
// its dim2 is a field of the input text, referred to by the offset of the
// field's first byte (the field ends at the next field delimiter, which every
// accepted data line has after its dim2).
//
// After aggregation `prob` holds the row's cumulative key instead of its
// probability (see aggregate.h).
struct idata {
  double prob;
  uint64_t dim2;
};
static_assert(sizeof(idata) == 16);

// One group: every row with the same dim1. Its rows are the slice
// [first, first + count) of the row vector.
struct databydim1 {
  uint64_t dim1;      // offset of the dim1 field in the input text
  uint64_t dim1Size;  // its length in bytes
  uint64_t first;
  uint64_t count;
  double maxKey;  // largest cumulative key (the group's total), once built
};

// Everything the stages share. Offsets in `inputdata` and `aggregatedData`
// point into `input`, which stays mapped until the run ends.
struct RunState {
  std::string dim1_header = "Dim1";
  std::string dim2_header = "Dim2";
  char fieldDelimiter = '\t';
  bool inputFile_has_headers = true;

  InputText input;
  // Rows, grouped: each group's rows stand together. Once aggregated, each
  // group's slice is its cumulative distribution, ordered by key.
  std::vector<idata> inputdata;
  // Groups in ascending unsigned byte order of dim1.
  std::vector<databydim1> aggregatedData;

  std::string_view dim1Of(const databydim1& g) const {
    return input.text().substr(g.dim1, g.dim1Size);
  }
};

}  // namespace wp2d

#endif  // WP2D_RUN_STATE_H_
