// Loading: reading the input on every worker into rows and groups, then
// putting the groups in key order.
#ifndef WP2D_LOADER_H_
#define WP2D_LOADER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chunk_source.h"
#include "group_index.h"
#include "parallel.h"
#include "row_scan.h"

namespace wp2d {

// Everything the run keeps of the input.
struct LoadedInput {
  // Header fields 0 and 1, when the header line has them.
  std::optional<std::string> dim1Header;
  std::optional<std::string> dim2Header;
  std::unique_ptr<GroupIndex> index;  // the groups and their keys
  std::vector<RowStore> stores;       // one per worker
  std::vector<ChunkRows> chunks;      // in file order
  uint64_t rows = 0;

  // Set by orderGroups(): the groups in key order, each with its key and
  // rows at its rank, and every row's group in the stores replaced by its
  // group's rank. The index is released then.
  BigArray<char> keyText;      // the keys, back to back in key order
  BigArray<uint64_t> keyEnd;   // per rank: where its key ends in keyText
  BigArray<uint64_t> rankRows; // per rank: its rows
  // Set by sortRowsByRange(): the first rank of each range the chunks with
  // a group per row have their rows sorted by, and the end of the last.
  std::vector<size_t> rangesSorted;

  size_t groups() const { return keyEnd.size(); }
  std::string_view keyOfRank(size_t rank) const {
    const uint64_t begin = rank == 0 ? 0 : keyEnd[rank - 1];
    return std::string_view(keyText.data() + begin,
                            static_cast<size_t>(keyEnd[rank] - begin));
  }
  uint64_t rowsOfRank(size_t rank) const { return rankRows[rank]; }

  // The runs of the chunks that keep their rows by runs: what a pass over
  // those chunks' groups reads.
  uint64_t runEntries() const;
  // Whether some chunk keeps a group per row.
  bool anyGroupPerRow() const;
};

// How the input is read: its bytes from first to last through `read`, cut
// into chunks of about `chunkSize` bytes of whole lines.
struct InputReader {
  ChunkSource::ReadFn read;
  size_t chunkSize = 0;
  // For a regular file of known size (fileSize bytes), reads at an offset
  // from any thread: the workers then read their chunks at once (read is
  // not called).
  ChunkSource::ReadAtFn readAt = nullptr;
  uint64_t fileSize = 0;
  // About how many chunks the input makes, when that is known (a regular
  // file): no more workers than that are woken; they share every chunk
  // there is whatever the number.
  size_t maxChunks = SIZE_MAX;
  // At most this many workers scan: fewer than the pool when the input is
  // decompressed on a thread of its own that needs a CPU of its own.
  size_t maxScanners = SIZE_MAX;
  // Chunks start at firstStreamChunkSize() and grow with the input read:
  // each is what chunkSizeFor gives a file of the bytes read before it.
  bool chunksGrow = false;
};

// Chunks of about this size suit an input of `fileSize` bytes (0: not
// known) read by `workers` workers.
size_t chunkSizeFor(uint64_t fileSize, unsigned workers);

// The chunk a stream of unknown size starts with: the smallest of a file.
size_t firstStreamChunkSize();

// What is wrong with the input as a whole, seen from its first chunk (which
// starts at the first byte of the input and reaches its first line feed;
// text[0, size), a byte-order mark included): a UTF-16 or UTF-32
// byte-order mark, or carriage returns with no line feed anywhere. The
// error line naming `fileName`; empty when nothing is wrong.
std::string wholeFileProblem(const char* text, size_t size, char delim,
                             const std::string& fileName);

// Reads every line of the input on the workers of `pool` (ChunkScanner's
// rules) into *out. Returns false with *err, one line naming `fileName`, at
// the first problem in file order: a bad line (with its line number), a
// failed read, a file in UTF-16 or UTF-32, or lines that end in a carriage
// return alone. `seeds` overrides the group index's seed source (tests).
bool loadRows(const InputReader& input, const ReadOptions& options,
              const std::string& fileName, WorkerPool* pool, LoadedInput* out,
              std::string* err, GroupIndex::SeedSource seeds = nullptr);

// Puts the groups in key order (keyText, keyEnd, rankRows), replaces every
// row's group number by its group's rank, and releases the index.
void orderGroups(WorkerPool* pool, LoadedInput* in);

}  // namespace wp2d

#endif  // WP2D_LOADER_H_
