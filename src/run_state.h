// Record types shared by the stages of a run, and the run state that the
// stages fill one after the other.
#ifndef WP2D_RUN_STATE_H_
#define WP2D_RUN_STATE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "big_array.h"
#include "input_file.h"

namespace wp2d {

// One row of a group's distribution, kept compact: the row's dim2 is a field
// of the input text, referred to by the offset of its first byte and its
// length, packed into 64 bits (see packDim2). `prob` holds the row's
// probability as read, and once the distribution is built, its cumulative
// key (see aggregate.h).
struct idata {
  double prob;
  uint64_t dim2;
};
static_assert(sizeof(idata) == 16);

// Input texts are limited to 2^48 bytes so that a field offset fits in the
// high 48 bits of a packed reference; the low 16 bits hold the field's length,
// or kLongField for a field of 65535 bytes or more, whose end is then found
// at its delimiter. Packed references order like their offsets.
inline constexpr uint64_t kMaxInputSize = uint64_t{1} << 48;
inline constexpr uint64_t kLongField = 0xFFFF;

inline uint64_t packDim2(uint64_t offset, uint64_t size) {
  return offset << 16 | (size < kLongField ? size : kLongField);
}

// The dim2 field a packed reference names.
// REQUIRES: a `delim` byte ends every long field, as in an accepted line.
std::string_view dim2Text(std::string_view text, char delim, uint64_t packed);

using RowArray = BigArray<idata>;

// A stretch of consecutive data lines of the input that share one dim1.
struct RowRun {
  uint64_t line;       // offset of the run's first line in the text
  uint64_t rows;       // data lines in the run (skipped empty lines excluded)
  uint64_t firstSpot;  // the run's rows in the spot array, in file order
  uint32_t group;      // index into the groups in order of first appearance
  uint32_t nextRun;    // next run of the same group, or kNoRun
};
inline constexpr uint32_t kNoRun = UINT32_MAX;

// Where one data line's fields stand, noted by the checking pass so that the
// rows can later be read without scanning the text again: the line starts
// `line` bytes after its run's first line, its dim2 field is `dim2` bytes
// long and its probability field `prob` bytes. kComplexLine in either length
// (a field of 65535 bytes or more, or more than three fields) means the line
// has to be read field by field.
struct RowSpot {
  uint32_t line;
  uint16_t dim2;
  uint16_t prob;
};
static_assert(sizeof(RowSpot) == 8);
inline constexpr uint16_t kComplexLine = 0xFFFF;
// A run spans less than this many bytes, so that `line` fits.
inline constexpr uint64_t kMaxRunSpan = uint64_t{1} << 32;

using SpotArray = BigArray<RowSpot>;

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

// Everything the stages share. Offsets point into `input`, which stays
// mapped until the run ends.
struct RunState {
  std::string dim1_header = "Dim1";
  std::string dim2_header = "Dim2";
  char fieldDelimiter = '\t';
  bool inputFile_has_headers = true;

  InputText input;
  // Groups in ascending unsigned byte order of dim1, once ordered.
  std::vector<databydim1> aggregatedData;
  RunArray runs;
  SpotArray spots;
  // When the groups are scattered in short runs, every row is read once into
  // its group's slice here, and each slice then becomes the group's
  // distribution in place; otherwise this stays empty and each group is read
  // from the text when its turn comes.
  RowArray placed;
  bool usePlaced = false;
  // The output lines of every drawn pair ("dim1\tdim2\n"), `count` per
  // group; resultChunks[k] is where group k's lines stand in `results`.
  // Not kept when they grow too large: the writer then draws again while
  // it writes.
  struct Chunk {
    uint64_t at;
    uint64_t size;
  };
  BigArray<char> results;
  std::vector<Chunk> resultChunks;
  bool resultsKept = false;

  std::string_view dim1Of(const databydim1& g) const {
    return input.text().substr(g.dim1, g.dim1Size);
  }
};

inline std::string_view dim2Text(std::string_view text, char delim,
                                 uint64_t packed) {
  const uint64_t offset = packed >> 16;
  uint64_t size = packed & kLongField;
  if (size == kLongField) size = text.find(delim, offset) - offset;
  return text.substr(offset, size);
}

}  // namespace wp2d

#endif  // WP2D_RUN_STATE_H_
