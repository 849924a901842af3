// Turning a chunk of input lines into rows: fields checked, probabilities
// converted, dim2 texts kept, dim1 keys resolved to groups.
#ifndef WP2D_ROW_SCAN_H_
#define WP2D_ROW_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "big_array.h"
#include "columns.h"
#include "group_index.h"

namespace wp2d {

struct ReadOptions {
  char fieldDelimiter = '\t';
  bool hasHeader = true;
  ColumnChoice columns;  // with names: resolved before scanning
};

// Consecutive rows of one group; `text`: where the first row's dim2 starts,
// counted from the chunk's dim2Begin.
struct GroupRun {
  uint32_t group;
  uint32_t rows;
  uint32_t text;
};

// RowStore::dim2Size of a dim2 of this many bytes or more: its end is found
// by the delimiter that follows it.
inline constexpr uint8_t kLongDim2 = 255;

// The rows one reading thread keeps, appended chunk after chunk. Row i has
// probability prob[i]; a chunk's dim2 texts lie back to back from the
// chunk's dim2Begin in dim2Text, each followed by the delimiter `delim`.
// A row's group (a GroupIndex group number; the loader later replaces it by
// the group's rank in key order) and its dim2 are kept per chunk in one of
// two ways:
//   - one by one: the group in `group`, and in `dim2` where the dim2 starts
//     (from the chunk's dim2Begin);
//   - for a chunk whose rows come in runs of the same group: one GroupRun a
//     run in `runs`, and the length of each dim2 in `dim2Size` (one byte a
//     row rather than four: a run's rows are gathered together, walking
//     their texts from the run's first, see Dim2Walk). Half the memory for
//     the groups from runs of two rows on.
struct RowStore {
  char delim = '\t';
  BigArray<double> prob;
  BigArray<uint32_t> dim2;
  BigArray<uint8_t> dim2Size;
  BigArray<uint32_t> group;
  BigArray<GroupRun> runs;
  BigArray<char> dim2Text;
};

// Walks the dim2 texts of consecutive rows, from a first one on.
class Dim2Walk {
 public:
  Dim2Walk(const char* text, char delim) : at_(text), delim_(delim) {}

  // The next row's dim2, given its dim2Size entry; its length in *length.
  const char* next(uint8_t size, size_t* length) {
    const char* const d = at_;
    *length = size != kLongDim2
                  ? size
                  : static_cast<size_t>(
                        static_cast<const char*>(rawmemchr(d, delim_)) - d);
    at_ += *length + 1;
    return d;
  }
  const char* next(uint8_t size) {
    size_t length;
    return next(size, &length);
  }

 private:
  const char* at_;
  char delim_;
};

// What scanning one chunk found.
struct ChunkRows {
  size_t index = 0;        // the chunk's place in the file
  unsigned store = 0;      // the RowStore that holds its rows
  uint64_t firstRow = 0;   // there
  uint64_t rows = 0;
  uint64_t dim2Begin = 0;  // in that store's dim2Text
  // The rows' groups: from firstGroup on in the store's `runs` (`runs` of
  // them) when byRuns, else in its `group` (one per row); their dim2s from
  // firstDim2 on in its `dim2Size` when byRuns, else in its `dim2`.
  bool byRuns = false;
  uint64_t firstGroup = 0;
  uint64_t runs = 0;
  uint64_t firstDim2 = 0;
  uint64_t lines = 0;      // every line of the chunk (empty ones, a header)
  // Set by sortRowsByRange() on a chunk with a group per row: its rows are
  // in the order of LoadedInput::rangesSorted, those of range r (file order
  // kept among them) from rangeBegin[r] to rangeBegin[r + 1].
  std::vector<uint64_t> rangeBegin;
  // The first bad line: its number within the chunk (from 1) and what is
  // wrong with it, the text that follows "Error: FILE, line N: ".
  bool failed = false;
  uint64_t failLine = 0;
  std::string failWhat;
  // Chunk 0 with a header line: header fields 0 and 1, where present.
  std::optional<std::string> dim1Header;
  std::optional<std::string> dim2Header;
};

// The groups of a chunk's rows, one per row, whichever way the chunk keeps
// them (for checks: the stages read a chunk's runs as runs).
std::vector<uint32_t> rowGroups(const RowStore& store, const ChunkRows& chunk);

// Where each of a chunk's rows has its dim2 (for checks).
std::vector<const char*> rowDim2s(const RowStore& store,
                                  const ChunkRows& chunk);

// The probes of a batch, one per run of consecutive rows with the same key,
// in the order of their rows. Split by partition, each partition's probes
// stand together as the index resolves them, with no copy sorted by
// partition: a probe takes its 32 bytes and 4 for its place. Unsplit (for
// keys that no index resolves), they stand in row order in part(0).
class ProbeBuffer {
 public:
  static constexpr unsigned kParts = GroupIndex::kPartitions;
  static constexpr unsigned kIndexBits = 32 - GroupIndex::kPartitionBits;

  explicit ProbeBuffer(bool split) : split_(split) {}

  // Appends a probe of `rows` rows for the key [key, key + size) of hash
  // `hash` (split: to its partition); returns its row count, which stays
  // valid until the next push. The probe is written where it is kept: one
  // built elsewhere and copied there is read back whole right after its
  // fields were stored one by one, which stalls the copy until the stores
  // are done.
  uint32_t* push(uint64_t hash, const char* key, uint32_t size,
                 uint32_t rows) {
    if (size > KeyProbe::kHead) ++long_;
    BigArray<KeyProbe>* part = &parts_[0];
    if (split_) {
      const unsigned p = GroupIndex::partitionOf(hash);
      part = &parts_[p];
      place_.push_back(static_cast<uint32_t>(part->size()) |
                       (uint32_t{p} << kIndexBits));
    }
    KeyProbe* const probe = part->extend(1);
    part->commit(1);
    ++size_;
    probe->hash = hash;
    probe->setKey(key, size);
    probe->rows = rows;
    return &probe->rows;
  }

  // The probes pushed since the last clear(), and the jth of them.
  size_t size() const { return size_; }
  KeyProbe& operator[](size_t j) {
    if (!split_) return parts_[0][j];
    const uint32_t at = place_[j];
    return parts_[at >> kIndexBits][at & ((uint32_t{1} << kIndexBits) - 1)];
  }
  // How many of them have keys longer than KeyProbe::kHead.
  size_t longKeys() const { return long_; }

  BigArray<KeyProbe>& part(unsigned p) { return parts_[p]; }
  const BigArray<KeyProbe>& part(unsigned p) const { return parts_[p]; }

  void clear() {
    for (BigArray<KeyProbe>& part : parts_) part.clear();
    place_.clear();
    size_ = 0;
    long_ = 0;
  }

 private:
  bool split_;
  size_t size_ = 0;
  size_t long_ = 0;
  BigArray<KeyProbe> parts_[kParts];
  // Split: per probe, its partition and its index there (a batch holds at
  // most kProbeBatch probes and a chunk's, far fewer than 2^kIndexBits).
  BigArray<uint32_t> place_;
};

// Scans chunks for one reading thread; reuses its working memory.
//
// The rules, line by line:
//   - lines end at '\n' (a '\r' stays data); a last line without '\n'
//     counts, a '\n' at the very end starts no further line;
//   - fields are cut at every delimiter; a delimiter at the end of a line
//     starts no further field;
//   - with hasHeader, the file's first line gives the header names and no
//     row;
//   - an empty data line, or one holding only "\r", is skipped;
//   - field 0 is dim1 and decides the group, field 1 is dim2, and fields
//     from index 2 on are probabilities: the line's probability is the last
//     of them that holds more than white space (parseProbability; text that
//     is no number gives 0).
// A data line with fewer than three fields, without a field from index 2 on
// that holds more than white space, or whose probability is negative, is bad.
// With --columns the fields chosen take the place of fields 0, 1 and 2 (the
// header's too), other fields are ignored, and a line short of a chosen
// field, or whose probability field holds nothing but white space, is bad.
class ChunkScanner {
 public:
  // `index` and `rows` are borrowed; `storeId` names `rows` in ChunkRows.
  // Without an index (null), the rows' keys are left for keyRuns() and no
  // group is found: the store's `group` stays as it is.
  // Keys are resolved a batch of about `probeBatch` runs of rows at a time
  // (at least a chunk's; at most kProbeBatch), or with kBatchFollowsInput
  // a batch that grows with the bytes scanned, probeBatchFor(them).
  ChunkScanner(const ReadOptions& options, GroupIndex* index, RowStore* rows,
               unsigned storeId, size_t probeBatch = kProbeBatch);

  // Probes resolved together at most, and at least when sized to the input.
  static constexpr size_t kProbeBatch = size_t{1} << 20;
  static constexpr size_t kMinProbeBatch = size_t{1} << 14;
  static constexpr size_t kBatchFollowsInput = 0;

  // The batch for a scanner that scans `bytes` of input: its probes (36
  // bytes each, ProbeBuffer) take at most about a sixteenth of them, so
  // that on a small input the batches are not what the memory goes to.
  // Within [kMinProbeBatch, kProbeBatch].
  static size_t probeBatchFor(uint64_t bytes);

  // Scans the lines of text[0, size): whole lines, the file's first line
  // first when `first`. Appends the chunk's rows to the store and fills
  // *out (but its index). At the first bad line, stops and sets out->failed;
  // the chunk's rows are then incomplete. The rows' groups are found a batch
  // of chunks at a time: a key's first bytes travel with its probe, so the
  // text need not stay, and a batch brings several rows of a group, whose
  // partition then stays in the cache while the batch is resolved.
  void scan(const char* text, size_t size, bool first, ChunkRows* out);

  // Finds the groups of every row scanned so far. Called after the last
  // chunk.
  void flush();

  // Without an index: the keys of the rows of the last chunk scanned, in
  // row order, one probe per run of consecutive rows with the same key (its
  // bytes() and its rows; no hash). A key longer than KeyProbe::kHead
  // points into the text scanned. Valid until the next scan().
  const BigArray<KeyProbe>& keyRuns() const { return probes_.part(0); }

 private:
  // With bySize, the rows' dim2s are written as lengths, else as offsets.
  bool scanLines(const char* text, size_t size, bool first, bool bySize,
                 ChunkRows* out);
  bool scanChosenColumns(const char* text, size_t size, bool first, bool bySize,
                         ChunkRows* out);
  // Rewrites the dim2s of the chunk just scanned (its probes from
  // probesBefore on, its runs' texts from runTextBefore on) the way
  // out->byRuns says, when they were written the other way.
  void rewriteDim2s(size_t probesBefore, size_t runTextBefore, ChunkRows* out);
  void resolveGroups();

  ReadOptions options_;
  size_t probeBatch_;
  // A batch that grows with the input (an input of unknown size), and the
  // bytes it has grown with.
  bool batchFollowsInput_;
  uint64_t bytesScanned_ = 0;
  GroupIndex* index_;
  RowStore* rows_;
  unsigned storeId_;
  // One probe per run of consecutive rows with the same key, and the runs'
  // row counts, for the chunks waiting.
  ProbeBuffer probes_;
  // Per probe of the chunks kept by runs: where its run's first dim2 starts
  // in its chunk's texts.
  BigArray<uint32_t> runText_;
  // How the last chunk kept its rows: the next one is written the same way
  // (and rewritten when its rows come otherwise).
  bool lastByRuns_ = false;
  // The chunks whose probes wait to be resolved, in order: their probes
  // and rows, and how their groups are kept; the groups and runs these
  // will add to the store.
  struct Waiting {
    uint64_t probes;
    uint64_t rows;
    bool byRuns;
  };
  std::vector<Waiting> waiting_;
  uint64_t groupsAhead_ = 0;
  uint64_t runsAhead_ = 0;
};

// How a field delimiter is named in messages: tab, space, 'c', byte 0xHH.
std::string describeDelimiter(char delim);

// The fields of the first line of text[0, size) (the line rules above).
std::vector<std::string> firstLineFields(const char* text, size_t size,
                                         char delim);

}  // namespace wp2d

#endif  // WP2D_ROW_SCAN_H_
