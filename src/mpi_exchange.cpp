#include "mpi_exchange.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "chunk_source.h"
#include "row_routing.h"

namespace wp2d {
namespace {

// Sampling: blocks of this size, this many per process at most.
constexpr size_t kSampleBlock = size_t{64} << 10;
constexpr uint64_t kSampleBlocks = 16;

// A process sends about this much per round (a chunk or so per worker
// more), and at most about a process's share of it to any one process, so
// that every process receives about this much per round too.
constexpr uint64_t kRoundBytes = uint64_t{8} << 20;
// Chunks are kept small enough for several to a round.
constexpr size_t kMaxChunk = size_t{1} << 20;

// The keys of the lines of one sampled block: the block's text from its
// first line start (or, at the start of the input, after a header line) to
// its last line end (or the share's end).
void sampleBlock(const char* text, size_t size, bool startsInput,
                 bool atShareEnd, const ReadOptions& options,
                 std::vector<std::string>* keys, uint64_t* rows) {
  size_t from = 0;
  if (!startsInput || options.hasHeader) {
    const void* lf = std::memchr(text, '\n', size);
    if (lf == nullptr) return;
    from = static_cast<size_t>(static_cast<const char*>(lf) - text) + 1;
  }
  size_t to = size;
  if (!atShareEnd) {
    const void* last = memrchr(text + from, '\n', size - from);
    if (last == nullptr) return;
    to = static_cast<size_t>(static_cast<const char*>(last) - text) + 1;
  }
  if (to <= from) return;
  RowStore store;
  ChunkScanner scanner(options, nullptr, &store, 0);
  ChunkRows found;
  scanner.scan(text + from, to - from, false, &found);
  for (const KeyProbe& run : scanner.keyRuns()) {
    for (uint32_t k = 0; k < run.rows; ++k)
      keys->emplace_back(run.bytes(), run.size);
  }
  *rows += found.rows;
}

}  // namespace

std::vector<std::string> agreeOnSplitters(const Comm& comm,
                                          const InputStream& input,
                                          uint64_t begin, uint64_t end,
                                          const ReadOptions& options) {
  std::vector<std::string> keys;
  uint64_t sampledRows = 0;
  uint64_t sampledBytes = 0;
  if (end > begin) {
    const uint64_t span = end - begin;
    const uint64_t blocks = std::min<uint64_t>(
        kSampleBlocks, (span + kSampleBlock - 1) / kSampleBlock);
    std::unique_ptr<char[]> block(new char[kSampleBlock]);
    for (uint64_t i = 0; i < blocks; ++i) {
      const uint64_t at = begin + span * i / blocks;
      const size_t want =
          static_cast<size_t>(std::min<uint64_t>(kSampleBlock, end - at));
      size_t got = 0, filled = 0;
      std::string reason;
      while (filled < want &&
             input.readAt(block.get() + filled, want - filled, at + filled,
                          &got, &reason) &&
             got > 0) {
        filled += got;
      }
      if (filled < want) continue;
      sampledBytes += filled;
      sampleBlock(block.get(), filled, at == 0, at + filled == end, options,
                  &keys, &sampledRows);
    }
  }
  // Each sample stands for its share of the rows of the whole share.
  const uint64_t rows =
      sampledBytes == 0
          ? 0
          : static_cast<uint64_t>(static_cast<double>(sampledRows) *
                                  static_cast<double>(end - begin) /
                                  static_cast<double>(sampledBytes));
  std::vector<std::string_view> views(keys.begin(), keys.end());
  const size_t count = std::min<size_t>(1024, 64 + 8 * size_t{comm.size()});
  std::string mine;
  appendSamples(pickSamples(std::move(views), count, rows), &mine);
  std::vector<KeySample> all;
  for (const std::string& bytes : comm.allGather(mine)) {
    readSamples(bytes, &all);  // every process wrote them the same way
  }
  return chooseSplitters(std::move(all), comm.size());
}

void exchangeRows(const Comm& comm, const InputStream& input, uint64_t begin,
                  uint64_t end, const ReadOptions& options,
                  const std::vector<std::string>& splitters,
                  const std::string& fileName, WorkerPool* pool,
                  LoadedInput* in, ShareFindings* found) {
  const unsigned workers = pool->size();
  const unsigned processes = comm.size();
  const bool startsInput = begin == 0;
  uint64_t position = begin;  // read under the chunk source's lock
  ChunkSource source(
      [&input, &position, end](char* buf, size_t size, size_t* got,
                               std::string* err) {
        if (size > end - position) size = static_cast<size_t>(end - position);
        if (!input.readAt(buf, size, position, got, err)) return false;
        position += *got;
        return true;
      },
      std::min(kMaxChunk, chunkSizeFor(end - begin, workers)), startsInput);
  const uint64_t perProcess =
      std::max<uint64_t>(kRoundBytes / processes, 2 * kMaxChunk);

  struct Worker {
    RowStore store;  // one chunk's rows at a time
    BigArray<char> buffer;
    std::unique_ptr<ChunkScanner> scanner;
    std::unique_ptr<RowRouter> router;
    std::vector<ChunkRows> chunks;  // what scanning found; rows not kept
  };
  std::vector<Worker> work(workers);
  for (unsigned w = 0; w < workers; ++w) {
    work[w].scanner =
        std::make_unique<ChunkScanner>(options, nullptr, &work[w].store, w);
    work[w].router =
        std::make_unique<RowRouter>(options.fieldDelimiter, &splitters);
  }
  std::atomic<size_t> firstBad{SIZE_MAX};
  std::atomic<bool> sending{true};
  std::atomic<bool> ended{false};
  std::atomic<uint64_t> roundBytes{0};
  std::mutex readMutex;
  bool readFailed = false;
  std::string readReason;

  const auto readSome = [&](unsigned w) {
    Worker& me = work[w];
    while (roundBytes.load(std::memory_order_relaxed) < kRoundBytes &&
           me.router->largest() < perProcess &&
           !ended.load(std::memory_order_relaxed)) {
      Chunk chunk;
      bool failed = false;
      std::string reason;
      if (!source.next(&me.buffer, &chunk, &reason, &failed)) {
        if (failed) {
          std::lock_guard<std::mutex> lock(readMutex);
          readFailed = true;
          readReason = std::move(reason);
        }
        ended = true;
        return;
      }
      if (chunk.index > firstBad.load(std::memory_order_relaxed)) {
        ended = true;  // a later chunk than a bad one: nothing more matters
        return;
      }
      ChunkRows rows;
      rows.index = chunk.index;
      const bool first = startsInput && chunk.index == 0;
      if (first) {
        rows.failWhat =
            wholeFileProblem(me.buffer.data(), chunk.begin + chunk.size,
                             options.fieldDelimiter, fileName);
        rows.failed = !rows.failWhat.empty();
      }
      if (!rows.failed) {
        me.scanner->scan(me.buffer.data() + chunk.begin, chunk.size, first,
                         &rows);
      }
      if (rows.failed) {
        atomicMin(&firstBad, chunk.index);
        sending = false;
      } else if (sending.load(std::memory_order_relaxed)) {
        const uint64_t before = me.router->bytes();
        me.router->add(chunk.index, me.scanner->keyRuns(), me.store, rows);
        roundBytes.fetch_add(me.router->bytes() - before,
                             std::memory_order_relaxed);
      }
      me.store.prob.clear();
      me.store.dim2.clear();
      me.store.dim2Size.clear();
      me.store.dim2Text.clear();
      me.store.group.clear();
      me.store.runs.clear();
      me.chunks.push_back(std::move(rows));
      if (me.chunks.back().failed) return;
    }
  };

  RowCollector collector(options.fieldDelimiter, workers, in);
  BigArray<char> sendBuffer, received;  // reused from round to round
  std::vector<size_t> from;
  std::vector<std::vector<std::string_view>> toEach(processes);
  bool reading = end > begin;
  for (;;) {
    if (reading) {
      roundBytes = 0;
      pool->runOnAll(readSome);
      reading = !ended.load();
    }
    // Every process sends what it has routed, and receives its rows.
    for (unsigned d = 0; d < processes; ++d) {
      toEach[d].clear();
      for (const Worker& me : work) {
        const BigArray<char>& b = me.router->buffer(d);
        toEach[d].emplace_back(b.data(), b.size());
      }
    }
    comm.exchange(toEach, &sendBuffer, &received, &from);
    for (Worker& me : work) me.router->clear();
    {
      TaskCounter tasks(processes);
      std::atomic<bool> damaged{false};
      pool->runOnAll([&](unsigned w) {
        size_t s;
        while (tasks.next(&s)) {
          if (!collector.add(static_cast<unsigned>(s),
                             received.data() + from[s], from[s + 1] - from[s],
                             w)) {
            damaged = true;
          }
        }
      });
      if (damaged)
        comm.abort("Error: rows received from another process are damaged");
    }
    // A problem anywhere ends the sending; the processes after the first
    // one with a problem need not read on.
    const bool problem = firstBad.load() != SIZE_MAX || readFailed;
    const uint64_t firstProblem =
        comm.minimum(problem ? comm.rank() : UINT64_MAX);
    if (firstProblem != UINT64_MAX) {
      sending = false;
      if (comm.rank() > firstProblem) reading = false;
    }
    if (!comm.any(reading)) break;
  }
  collector.finish();

  // The share's error, decided as loadRows() decides it.
  std::vector<ChunkRows> chunks;
  for (Worker& me : work) {
    for (ChunkRows& c : me.chunks) chunks.push_back(std::move(c));
  }
  std::sort(
      chunks.begin(), chunks.end(),
      [](const ChunkRows& a, const ChunkRows& b) { return a.index < b.index; });
  uint64_t lines = 0;
  for (const ChunkRows& c : chunks) {
    if (c.failed) {
      found->failed = true;
      found->failLine = c.failLine == 0 ? 0 : lines + c.failLine;
      found->failWhat = c.failWhat;
      break;
    }
    lines += c.lines;
  }
  if (!found->failed && readFailed) {
    found->failed = true;
    found->failWhat =
        "Error: reading the input file " + fileName + " failed: " + readReason;
  }
  found->lines = lines;
  if (!chunks.empty() && chunks.front().index == 0 && startsInput) {
    found->dim1Header = std::move(chunks.front().dim1Header);
    found->dim2Header = std::move(chunks.front().dim2Header);
  }
}

}  // namespace wp2d
