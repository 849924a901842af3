// Cutting the input text into records and groups.
#ifndef WP2D_READER_H_
#define WP2D_READER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run_state.h"

namespace wp2d {

struct ReadOptions {
  char fieldDelimiter = '\t';
  bool hasHeader = true;
};

// A stretch of consecutive rows (in file order) that share one group.
struct RowRun {
  uint32_t group;
  uint64_t firstRow;
};

struct ReadResult {
  // Header fields 0 and 1, when the header line has them.
  std::optional<std::string_view> dim1Header;
  std::optional<std::string_view> dim2Header;
  // Rows in file order.
  std::vector<idata> rows;
  // Groups in order of first appearance; `first` is unset and `count` is the
  // number of rows so far.
  std::vector<databydim1> groups;
  // Maximal runs of consecutive rows with the same group, in file order.
  std::vector<RowRun> runs;
};

// Reads every line of `text`:
//   - lines end at '\n' (a '\r' stays data); a last line without '\n' counts,
//     a '\n' at the very end starts no further line;
//   - fields are cut at every `fieldDelimiter`; a delimiter at the end of a
//     line starts no further field;
//   - with `hasHeader`, line 1 gives the header names and no record;
//   - an empty data line, or one holding only "\r", is skipped;
//   - field 0 is dim1, field 1 dim2, and the last field from index 2 on that
//     yields a number (parseProbability) is the probability.
// A data line with fewer than three fields, or without any field that yields
// a number, makes the call return false with *err set to one line that
// starts with "Error", names `fileName` and the 1-based line number, and says
// what is missing. Offsets in the result point into `text`.
bool readRecords(std::string_view text, const ReadOptions& options,
                 std::string_view fileName, ReadResult* out,
                 std::string* err);

}  // namespace wp2d

#endif  // WP2D_READER_H_
