// Test support: an input text in memory, loaded by the real loading code
// (loadRows, orderGroups) in every layout a run can give it, and the result
// in plain values that tests compare.
#ifndef WP2D_TEST_INPUT_H_
#define WP2D_TEST_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chunk_source.h"
#include "loader.h"
#include "parallel.h"
#include "row_scan.h"

namespace wp2d::test {

// Read options with a delimiter and a header choice (every other setting
// as it is by default).
inline ReadOptions readOptions(char delim, bool hasHeader) {
  ReadOptions options;
  options.fieldDelimiter = delim;
  options.hasHeader = hasHeader;
  return options;
}

// The reason a failing test read gives.
inline constexpr char kReadFailure[] = "Input/output error";

// A read of `text` that hands out at most `piece` bytes per call. With
// failAt <= text.size(), the bytes before failAt are handed out and the
// call after them fails with kReadFailure. Each copy reads from the start;
// a call after the end was reported is a test failure.
ChunkSource::ReadFn readText(std::string_view text, size_t piece,
                             size_t failAt = SIZE_MAX);

// Reads of `text` as a regular file, at any offset and from any thread,
// each handing out at most `piece` bytes. With failAt <= text.size(), the
// bytes before failAt are handed out and a read from failAt on fails with
// kReadFailure; the file is then fileSizeOf(text, failAt) bytes long: for
// failAt == text.size(), one more byte that cannot be read.
ChunkSource::ReadAtFn readTextAt(std::string_view text, size_t piece,
                                 size_t failAt = SIZE_MAX);
uint64_t fileSizeOf(std::string_view text, size_t failAt = SIZE_MAX);

// Worker pools shared by every test (1, 2, 7, ... threads), kept until the
// test program ends.
WorkerPool* sharedPool(unsigned threads);

// How an input reaches loadRows: its chunk size, the most bytes one read
// returns, and the workers that scan the chunks.
struct Layout {
  size_t chunkSize = 0;
  size_t piece = 0;
  unsigned threads = 1;
  bool atOffsets = false;  // read as a regular file, every worker at once
};
std::string describe(const Layout& layout);

// The layouts a text of `size` bytes is loaded in: chunk sizes from 1 byte
// to past the whole text (every size for a short text, for a long one sizes
// that grow by about half); reads of 1 or a few bytes up to everything
// asked; 1, 2 and 7 threads; every combination of these, read as a stream
// and as a regular file.
std::vector<Layout> everyLayout(size_t size);

// One row as loading left it.
struct Row {
  std::string dim1;
  std::string dim2;
  double prob = 0;
};
// Probabilities compare by their bits (-0 is not 0).
bool operator==(const Row& a, const Row& b);
void PrintTo(const Row& row, std::ostream* os);

// What loading a text gave.
struct Loaded {
  bool ok = false;
  std::string err;  // when !ok
  std::optional<std::string> dim1Header;
  std::optional<std::string> dim2Header;
  std::vector<Row> rows;  // in file order
  // Every group in key order, with its number of rows.
  std::vector<std::pair<std::string, uint64_t>> groups;
};
bool operator==(const Loaded& a, const Loaded& b);
void PrintTo(const Loaded& loaded, std::ostream* os);

// Loads `text` (file name "in.tsv") in one layout with loadRows, then puts
// the groups in key order with orderGroups, and reads every row back from
// the chunks in file order, its dim1 from its group's rank. Checks on the
// way (as test failures) that the ranks follow bytesLess and that each
// group's row count is its number of rows. With `in`, the loaded input is
// kept there.
Loaded loadText(std::string_view text, const ReadOptions& options,
                const Layout& layout, size_t failAt = SIZE_MAX,
                LoadedInput* in = nullptr);

// Loads `text` in every layout of everyLayout(), expects the same result
// from each (a test failure names the first layout that differs) and
// returns it.
Loaded loadEveryWay(std::string_view text, const ReadOptions& options,
                    size_t failAt = SIZE_MAX);

}  // namespace wp2d::test

#endif  // WP2D_TEST_INPUT_H_
