// Rows on their way between the processes of a run of several processes
// (mpi_run.h): which bytes of the input each process reads, which process
// owns which keys, and the rows in transit. Nothing here talks to another
// process; the messages are plain bytes.
//
// The input is cut into N shares of about equal size, one per process; a
// process owns the lines that start in its share (the line at byte 0 is
// process 0's). The keys are cut by N - 1 splitters into N ranges in byte
// order; process d owns the keys k with splitter[d - 1] <= k < splitter[d].
// Every row goes to the owner of its key, so a group lives on one process,
// and the groups of process d come before those of process d + 1 in key
// order.
#ifndef WP2D_ROW_ROUTING_H_
#define WP2D_ROW_ROUTING_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "big_array.h"
#include "loader.h"
#include "row_scan.h"

namespace wp2d {

// Reads up to `size` bytes from `offset` of the input into `buf`; *got is 0
// at the end. Returns false with *err, the reason, on failure (as
// InputStream::readAt).
using ReadAtFn = std::function<bool(char* buf, size_t size, uint64_t offset,
                                    size_t* got, std::string* err)>;

// The nominal share of process `rank` of `ranks` in an input of `size`
// bytes: [*begin, *end), shares of equal size (the first size % ranks one
// byte longer), in order.
void nominalShare(uint64_t size, unsigned rank, unsigned ranks, uint64_t* begin,
                  uint64_t* end);

// The first line start at or after `offset` in an input of `size` bytes: 0
// for offset 0, otherwise one past the first line feed at or after
// offset - 1, and `size` when there is none. Returns false with *err when a
// read fails.
bool lineStartFrom(const ReadAtFn& read, uint64_t offset, uint64_t size,
                   uint64_t* start, std::string* err);

// A key sampled from the input, standing for `weight` rows around it.
struct KeySample {
  std::string key;
  uint64_t weight = 0;
};

// Up to `count` keys of `keys` (the keys of sampled rows, in any order) at
// evenly spaced places of their byte order, each standing for an equal part
// of `rows` (at least 1).
std::vector<KeySample> pickSamples(std::vector<std::string_view> keys,
                                   size_t count, uint64_t rows);

// The samples as bytes, and back (for the exchange of every process's
// samples); readSamples returns false on bytes that are not samples.
void appendSamples(const std::vector<KeySample>& samples, std::string* out);
bool readSamples(std::string_view bytes, std::vector<KeySample>* out);

// The `parts - 1` splitters that cut the sampled keys into `parts` ranges
// of about equal weight: with the samples in byte order, splitter j is the
// first key at which the running weight reaches j / parts of the total.
// Equal splitters leave a process without keys; with no samples at all
// every splitter is "" and process parts - 1 owns every key.
std::vector<std::string> chooseSplitters(std::vector<KeySample> samples,
                                         unsigned parts);

// The process that owns `key`: the number of splitters at or below it.
unsigned ownerOf(std::string_view key,
                 const std::vector<std::string>& splitters);

// Rows bound for other processes, one buffer per destination. A buffer
// holds pieces, one per chunk of the input that had rows for it:
//   chunk index (8 bytes), byte count of the records (8 bytes), records;
// a record is: key, delimiter, dim2, delimiter, probability (the double's
// 8 bytes). Numbers are little-endian. Keys and dim2 texts never hold the
// delimiter, which therefore ends them.
class RowRouter {
 public:
  // `splitters` is borrowed: ownerOf() gives a row's destination.
  RowRouter(char delim, const std::vector<std::string>* splitters);

  // Adds the rows of one scanned chunk: `rows` as ChunkScanner filled it,
  // their keys `runs` (ChunkScanner::keyRuns()), their probabilities and
  // dim2 texts in `store`.
  void add(size_t chunkIndex, const BigArray<KeyProbe>& runs,
           const RowStore& store, const ChunkRows& rows);

  // Destination `d`'s buffer.
  const BigArray<char>& buffer(unsigned d) const { return buffers_[d]; }
  // Bytes in every buffer together, and in the fullest one.
  uint64_t bytes() const { return bytes_; }
  uint64_t largest() const;
  // Empties every buffer (keeping their memory).
  void clear();

 private:
  char delim_;
  const std::vector<std::string>* splitters_;
  std::vector<BigArray<char>> buffers_;
  std::vector<size_t> pieceStart_;  // per destination, in this add()
  uint64_t bytes_ = 0;
};

// The rows received from every process, turned into a LoadedInput as the
// loader would have read them: one group per key (in a GroupIndex), one
// store per worker, one ChunkRows per piece received. Pieces may come in
// any order and on any worker; finish() puts the chunks in the order of the
// file (sender by sender, and each sender's in chunk order), so each group's
// rows stay in file order.
class RowCollector {
 public:
  // Fills *in (REQUIRES: empty, and living as long as this), with
  // `workers` stores. `seeds` as for loadRows().
  RowCollector(char delim, unsigned workers, LoadedInput* in,
               GroupIndex::SeedSource seeds = nullptr);

  // Adds the pieces in data[0, size) that process `sender` sent, into the
  // store of `worker`; calls with different workers may run at once.
  // Returns false on bytes that are not whole pieces of records. The data
  // may be freed once this returns. Throws as GroupIndex::resolve does.
  bool add(unsigned sender, const char* data, size_t size, unsigned worker);

  // Once every piece is in: the chunks in file order, in->rows, and the
  // index finished, ready for orderGroups().
  void finish();

 private:
  struct Piece {
    unsigned sender;
    uint64_t chunk;
    ChunkRows rows;
  };
  struct Scratch {
    BigArray<KeyProbe> runs;
    BigArray<KeyProbe> byPartition;
    BigArray<uint32_t> origin;
    std::vector<uint32_t> partitionStart;
    std::vector<Piece> pieces;
  };

  bool addPiece(unsigned sender, uint64_t chunk, const char* data, size_t size,
                unsigned worker);
  void resolve(Scratch* s, RowStore* store, uint64_t firstRow);

  char delim_;
  LoadedInput* in_;
  std::vector<Scratch> scratch_;  // per worker
};

}  // namespace wp2d

#endif  // WP2D_ROW_ROUTING_H_
