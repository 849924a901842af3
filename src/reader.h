// Cutting the input text into lines, fields and groups.
#ifndef WP2D_READER_H_
#define WP2D_READER_H_

#include <cstdint>
#include <functional>
#include <memory>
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

struct ScanResult {
  // Header fields 0 and 1, when the header line has them.
  std::optional<std::string> dim1Header;
  std::optional<std::string> dim2Header;
  // Groups in order of first appearance, with their runs; each group's dim1
  // lies in `keys`.
  std::vector<databydim1> groups;
  BigArray<char> keys;
  // Every data line's dim2 field followed by the delimiter, in file order.
  BigArray<char> dim2s;
  // Runs of consecutive data lines with the same dim1, in file order (a run
  // also ends where a step would not fit in its note).
  RunArray runs;
  // One per data line, in file order.
  RowNotes notes;
  uint64_t rows = 0;
};

// Scans every line of `text` once, checks it and notes its probability:
//   - lines end at '\n' (a '\r' stays data); a last line without '\n' counts,
//     a '\n' at the very end starts no further line;
//   - fields are cut at every `fieldDelimiter`; a delimiter at the end of a
//     line starts no further field;
//   - with `hasHeader`, line 1 gives the header names and no record;
//   - an empty data line, or one holding only "\r", is skipped;
//   - field 0 is dim1 and decides the group, field 1 is dim2, and fields
//     from index 2 on are probabilities, of which at least one must hold more
//     than white space; the line's probability is the last of them that
//     yields a number (parseProbability).
// A data line with fewer than three fields, or without any field from index 2
// on that holds a number, makes the call return false with *err set to one
// line that starts with "Error", names `fileName` and the 1-based line number
// and says what is missing. The result holds copies of what it needs of the
// text (keys, dim2 fields, header names).
bool scanInput(std::string_view text, const ReadOptions& options,
               std::string_view fileName, ScanResult* out, std::string* err);

// scanInput over a text that arrives in pieces: the same result as one call
// on the whole text, without holding the whole text.
class InputScanner {
 public:
  InputScanner(const ReadOptions& options, std::string_view fileName,
               ScanResult* out);
  ~InputScanner();
  InputScanner(const InputScanner&) = delete;
  InputScanner& operator=(const InputScanner&) = delete;

  // Scans the whole lines at the start of `chunk` -- those that end with a
  // '\n' in it, or with `last`, all of it -- and sets *used to the bytes
  // they take. The caller passes the unused rest again, followed by what
  // comes next. Returns false, with *err as scanInput sets it, at the first
  // bad line.
  bool feed(std::string_view chunk, bool last, size_t* used, std::string* err);

  // Completes *out after the last chunk.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads up to `size` bytes into `buf` and sets *got (0 at the end); returns
// false with *err, one line, on failure.
using ReadPiece =
    std::function<bool(char* buf, size_t size, size_t* got, std::string* err)>;

// scanInput over the text that `read` delivers, passed through one buffer of
// `bufferSize` bytes (more when a line is longer), so that only what the
// scan keeps stays in memory. Returns false with *err when a read fails or
// a line is bad.
bool scanPieces(const ReadPiece& read, size_t bufferSize,
                const ReadOptions& options, std::string_view fileName,
                ScanResult* out, std::string* err);

// Appends the rows of `group` to *rows in file order: {probability, dim2
// offset}.
// REQUIRES: `group`, `runs` and `notes` come from one scanInput() call.
void readGroupRows(const databydim1& group, const RunArray& runs,
                   const RowNotes& notes, RowArray* rows);

// Copies every row into *rows so that each group's rows form one slice in
// file order, starting at the group's `first` (set here). For inputs whose
// groups are scattered in short runs, where gathering group by group would
// jump around the notes.
// REQUIRES: `groups`, `runs` and `notes` come from one scanInput() call, and
// `groups` is still in order of first appearance.
void placeRows(std::vector<databydim1>* groups, const RunArray& runs,
               const RowNotes& notes, RowArray* rows);

// Separator and line-end masks of the 64 bytes at p: bit i is set when p[i]
// is the delimiter or a line feed (in *lineEnds: a line feed).
using BlockMasks = uint64_t (*)(const char* p, char delim, uint64_t* lineEnds);

// Every block scanner this processor can run (the widest is used); for
// tests, which check that they agree.
std::vector<BlockMasks> blockScannersForTest();

}  // namespace wp2d

#endif  // WP2D_READER_H_
