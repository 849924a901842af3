// Loading in a run of several processes: each process reads its share of
// the input, keeps no row of its own, and sends every row to the process
// that owns the row's key (row_routing.h); what it receives becomes its
// LoadedInput.
#ifndef WP2D_MPI_EXCHANGE_H_
#define WP2D_MPI_EXCHANGE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "input_file.h"
#include "loader.h"
#include "mpi_comm.h"
#include "parallel.h"
#include "row_scan.h"

namespace wp2d {

// What a process found in its share of the input.
struct ShareFindings {
  uint64_t lines = 0;  // lines read; every line of the share unless failed
  bool failed = false;
  // A bad line: its number counted from the share's first line (from 1),
  // and what is wrong with it (the text after "Error: FILE, line N: ").
  // With failLine 0, failWhat is a whole error line (a failed read, an
  // input that cannot be read as text).
  uint64_t failLine = 0;
  std::string failWhat;
  // The process whose share starts the input, with a header line: header
  // fields 0 and 1, where present.
  std::optional<std::string> dim1Header;
  std::optional<std::string> dim2Header;
};

// The splitters of the keys, the same on every process: each process reads
// a few blocks spread over its share [begin, end) of `input` (a regular
// file) and samples the keys of their lines; the samples of every process
// are weighed together (chooseSplitters()). Collective. A block that cannot
// be read gives no samples (the read that matters reports it).
std::vector<std::string> agreeOnSplitters(const Comm& comm,
                                          const InputStream& input,
                                          uint64_t begin, uint64_t end,
                                          const ReadOptions& options);

// Reads the lines of this process's share [begin, end) of `input` (the
// ChunkScanner rules; the share starting at byte 0 starts the input, with
// its byte-order mark and header line) on the workers of `pool`, and sends
// every row to the process that owns its key under `splitters`, in rounds
// of some megabytes; receives the rows of this process's keys from every
// process into *in (REQUIRES: empty), ready for orderGroups(). Fills *found
// the way loadRows() decides its error, within the share: the first bad
// chunk in the share's order, then a failed read. Once any process has
// found a problem no process sends rows any more (the run fails), and the
// processes after the first such process stop reading. Collective.
void exchangeRows(const Comm& comm, const InputStream& input, uint64_t begin,
                  uint64_t end, const ReadOptions& options,
                  const std::vector<std::string>& splitters,
                  const std::string& fileName, WorkerPool* pool,
                  LoadedInput* in, ShareFindings* found);

}  // namespace wp2d

#endif  // WP2D_MPI_EXCHANGE_H_
