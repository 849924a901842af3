#include "loader.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "chunk_source.h"
#include "key_order.h"

namespace wp2d {

uint64_t LoadedInput::runEntries() const {
  uint64_t n = 0;
  for (const ChunkRows& chunk : chunks) {
    if (chunk.byRuns) n += chunk.runs;
  }
  return n;
}

bool LoadedInput::anyGroupPerRow() const {
  return std::any_of(chunks.begin(), chunks.end(),
                     [](const ChunkRows& chunk) { return !chunk.byRuns; });
}

// Chunks are small enough that every worker gets several of a file, large
// enough that handing them out costs nothing and that a chunk brings enough
// keys of each partition of the group index to make its table worth
// fetching into the cache.
constexpr size_t kMinChunk = size_t{64} << 10;
constexpr size_t kMaxChunk = size_t{4} << 20;

size_t chunkSizeFor(uint64_t fileSize, unsigned workers) {
  if (fileSize == 0) return kMaxChunk;  // a stream of unknown size
  const uint64_t share = fileSize / (uint64_t{32} * workers);
  return static_cast<size_t>(std::clamp<uint64_t>(share, kMinChunk, kMaxChunk));
}

size_t firstStreamChunkSize() { return kMinChunk; }

std::string wholeFileProblem(const char* start, size_t size, char delim,
                             const std::string& fileName) {
  const auto startsWith = [&](const char* mark, size_t n) {
    return size >= n && std::memcmp(start, mark, n) == 0;
  };
  const char* encoding = nullptr;
  // UTF-32 goes first because its little-endian mark begins with the UTF-16 one, FF FE. Lengths
  // are passed explicitly since the marks contain zero bytes.
  if (startsWith("\xFF\xFE\x00\x00", 4) || startsWith("\x00\x00\xFE\xFF", 4)) {
    encoding = "UTF-32";
  } else if (startsWith("\xFF\xFE", 2) || startsWith("\xFE\xFF", 2)) {
    encoding = "UTF-16";
  }
  if (encoding != nullptr) {
    return "Error: " + fileName + " starts with a " + encoding +
           " byte-order mark; the input file must be UTF-8 (convert it, for "
           "example with iconv -f " +
           encoding + " -t UTF-8)";
  }
  // The last-byte test spares a chunk that ends in a line feed both searches. A single carriage
  // return is not enough to complain about, as it may be data at the end of an only line.
  if (delim != '\r' && size > 0 && start[size - 1] != '\n' &&
      std::memchr(start, '\n', size) == nullptr &&
      std::count(start, start + size, '\r') > 1) {
    return "Error: " + fileName +
           ": its lines end in a carriage return alone (no line feed "
           "anywhere); lines must end in a line feed (LF or CR LF)";
  }
  return std::string();
}

bool loadRows(const InputReader& input, const ReadOptions& readOptions,
              const std::string& fileName, WorkerPool* pool, LoadedInput* out,
              std::string* err, GroupIndex::SeedSource seeds) {
  out->index = seeds ? std::make_unique<GroupIndex>(std::move(seeds))
                     : std::make_unique<GroupIndex>();
  const unsigned workers = pool->size();
  out->stores = std::vector<RowStore>(workers);
  std::vector<std::vector<ChunkRows>> found(workers);
  const std::unique_ptr<ChunkSource> source =
      input.readAt ? std::make_unique<ChunkSource>(input.readAt, input.fileSize,
                                                   input.chunkSize)
                   : std::make_unique<ChunkSource>(input.read, input.chunkSize);
  if (input.chunksGrow) {
    // What the bytes read so far would get as a file: a small stream makes
    // as many chunks for its workers as a small file does, and holds as
    // little in their buffers.
    source->growChunks([workers](uint64_t read) {
      return read == 0 ? firstStreamChunkSize() : chunkSizeFor(read, workers);
    });
  }
  // The first chunk, in file order, found bad: no worker needs to scan a
  // later one.
  std::atomic<size_t> firstBad{SIZE_MAX};
  std::string readReason;

  // Columns chosen by name are looked up in the header line before any
  // line is scanned: the first chunk is read here, and worker 0 starts
  // with it.
  ReadOptions options = readOptions;
  BigArray<char> firstBuffer;
  Chunk firstChunk;
  bool haveFirst = false;
  if (options.columns.set && options.columns.byName) {
    bool failed = false;
    if (source->next(&firstBuffer, &firstChunk, &readReason, &failed)) {
      haveFirst = true;
    } else if (failed) {
      *err = "Error: reading the input file " + fileName + " failed: " +
             readReason;
      return false;
    }
    const std::vector<std::string> header =
        haveFirst ? firstLineFields(firstBuffer.data() + firstChunk.begin,
                                    firstChunk.size, options.fieldDelimiter)
                  : std::vector<std::string>();
    const std::string problem =
        haveFirst ? wholeFileProblem(firstBuffer.data(),
                                     firstChunk.begin + firstChunk.size,
                                     options.fieldDelimiter, fileName)
                  : std::string();
    if (!problem.empty()) {
      *err = problem;
      return false;
    }
    if (!resolveColumns(header, fileName, &options.columns, err)) return false;
  }

  // A batch of probes is sized to a worker's share of an input of known
  // size; for a stream it grows with what the worker has scanned, so that
  // every worker's batch stays a small part of the input either way.
  size_t probeBatch = ChunkScanner::kBatchFollowsInput;
  if (input.maxChunks != SIZE_MAX) {
    const uint64_t bytes = uint64_t{input.maxChunks} * input.chunkSize;
    probeBatch = ChunkScanner::probeBatchFor(bytes / workers);
  }
  pool->runOn(std::min(input.maxChunks, input.maxScanners), [&](unsigned w) {
    ChunkScanner scanner(options, out->index.get(), &out->stores[w], w,
                         probeBatch);
    BigArray<char> buffer;
    if (w == 0 && haveFirst) buffer.swap(firstBuffer);
    for (bool first = w == 0 && haveFirst;; first = false) {
      Chunk chunk;
      if (first) {
        chunk = firstChunk;
      } else {
        bool failed = false;
        std::string reason;
        if (!source->next(&buffer, &chunk, &reason, &failed)) {
          // A failed read is the source's to report (see below).
          scanner.flush();
          return;
        }
      }
      if (chunk.index > firstBad.load(std::memory_order_relaxed)) return;
      ChunkRows rows;
      rows.index = chunk.index;
      rows.store = w;
      const char* const text = buffer.data() + chunk.begin;
      if (chunk.index == 0) {
        rows.failWhat = wholeFileProblem(buffer.data(), chunk.begin + chunk.size,
                                         options.fieldDelimiter, fileName);
        rows.failed = !rows.failWhat.empty();
      }
      if (!rows.failed) {
        scanner.scan(text, chunk.size, chunk.index == 0, &rows);
      }
      const bool bad = rows.failed;
      found[w].push_back(std::move(rows));
      if (bad) {
        atomicMin(&firstBad, chunk.index);
        return;
      }
    }
  });

  for (std::vector<ChunkRows>& f : found) {
    for (ChunkRows& c : f) out->chunks.push_back(std::move(c));
  }
  std::sort(out->chunks.begin(), out->chunks.end(),
            [](const ChunkRows& a, const ChunkRows& b) {
              return a.index < b.index;
            });
  // A bad line before a failed read is reported, as it would be were the
  // input read line after line; what was read after the failure is not.
  size_t firstLost = SIZE_MAX;
  const bool readFailed = source->readFailure(&readReason, &firstLost);
  uint64_t linesBefore = 0;
  for (const ChunkRows& c : out->chunks) {
    if (c.index >= firstLost) break;
    if (c.failed) {
      *err = c.failLine == 0 ? c.failWhat
                             : "Error: " + fileName + ", line " +
                                   std::to_string(linesBefore + c.failLine) +
                                   ": " + c.failWhat;
      return false;
    }
    linesBefore += c.lines;
    out->rows += c.rows;
  }
  if (readFailed) {
    *err = "Error: reading the input file " + fileName + " failed: " +
           readReason;
    return false;
  }
  // A file's chunks that no line starts in were passed over: the chunks
  // are numbered by their places.
  for (size_t c = 0; c < out->chunks.size(); ++c) out->chunks[c].index = c;
  if (!out->chunks.empty()) {
    out->dim1Header = std::move(out->chunks.front().dim1Header);
    out->dim2Header = std::move(out->chunks.front().dim2Header);
  }
  out->index->finish(pool);
  return true;
}

namespace {

// Calls f(begin, end, b) for each block b of [0, n), [b * block, end), the
// workers of `pool` taking the blocks in turn.
template <typename F>
void forEachBlock(WorkerPool* pool, size_t n, size_t block, const F& f) {
  const size_t blocks = (n + block - 1) / block;
  TaskCounter tasks(blocks);
  pool->runOn(blocks, [&](unsigned) {
    size_t b;
    while (tasks.next(&b)) f(b * block, std::min(n, (b + 1) * block), b);
  });
}

}  // namespace

void orderGroups(WorkerPool* pool, LoadedInput* in) {
  BigArray<uint32_t> keySizes;
  BigArray<uint32_t> order = groupsInKeyOrder(*in->index, pool, &keySizes);
  const GroupIndex& index = *in->index;
  constexpr uint32_t kMask = GroupIndex::kPartitions - 1;
  constexpr unsigned kBits = GroupIndex::kPartitionBits;
  // rankOf[base[p] + local] is the rank of group (local, p).
  std::vector<size_t> base(GroupIndex::kPartitions + 1, 0);
  for (unsigned p = 0; p < GroupIndex::kPartitions; ++p) {
    base[p + 1] = base[p] + index.partitionGroups(p);
  }
  const size_t groups = order.size();
  // Where each rank's key ends: every block of ranks sums its keys' sizes,
  // then writes its ends on from the sum of the blocks before it, the
  // blocks on every worker (ten million ends took 36 ms on one).
  const auto keySize = [&](size_t r) -> uint64_t {
    if (keySizes[r] != kLongKeySize) return keySizes[r];
    const uint32_t g = order[r];
    return index.key(g & kMask, g >> kBits).size();
  };
  constexpr size_t kSumBlock = size_t{1} << 16;
  const size_t sumBlocks = (groups + kSumBlock - 1) / kSumBlock;
  // textBefore[b]: the size of the keys of the blocks before block b.
  std::vector<uint64_t> textBefore(sumBlocks + 1, 0);
  forEachBlock(pool, groups, kSumBlock,
               [&](size_t begin, size_t end, size_t b) {
                 uint64_t sum = 0;
                 for (size_t r = begin; r < end; ++r) sum += keySize(r);
                 textBefore[b + 1] = sum;
               });
  for (size_t b = 0; b < sumBlocks; ++b) textBefore[b + 1] += textBefore[b];
  const uint64_t textSize = textBefore[sumBlocks];
  in->keyEnd.resizeFromSpare(groups);
  forEachBlock(pool, groups, kSumBlock,
               [&](size_t begin, size_t end, size_t b) {
                 uint64_t at = textBefore[b];
                 for (size_t r = begin; r < end; ++r) {
                   at += keySize(r);
                   in->keyEnd[r] = at;
                 }
               });
  keySizes.giveToSpare();
  in->keyText.resizeFromSpare(static_cast<size_t>(textSize));
  BigArray<uint32_t> rankOf;
  rankOf.resizeFromSpare(groups);
  in->rankRows.resizeFromSpare(groups);
  dropSpare(pool);
  // Each group's rank first, then each key and row count copied to its
  // rank, the groups taken in the index's order: the index is read in order
  // and the copies land anywhere (fetched ahead for writing). Taken in rank
  // order, every key waited for two records of the index: ten million keys
  // took 0.56 s on one thread, now 0.37 s.
  constexpr size_t kBlock = size_t{1} << 14;
  forEachBlock(pool, groups, kBlock, [&](size_t begin, size_t end, size_t) {
    for (size_t r = begin; r < end; ++r) {
      const uint32_t g = order[r];
      rankOf[base[g & kMask] + (g >> kBits)] = static_cast<uint32_t>(r);
    }
  });
  order.release(pool);
  forEachBlock(pool, groups, kBlock, [&](size_t begin, size_t end, size_t) {
    constexpr size_t kAhead = 16;
    // The block's groups, in index order: base[p] + local.
    unsigned p = static_cast<unsigned>(
        std::upper_bound(base.begin(), base.end(), begin) - base.begin() - 1);
    const auto textAt = [&](uint32_t r) -> uint64_t {
      return r == 0 ? 0 : in->keyEnd[r - 1];
    };
    for (size_t i = begin; i < end; ++i) {
      while (i >= base[p + 1]) ++p;
      if (i + 2 * kAhead < end) {
        const uint32_t later = rankOf[i + 2 * kAhead];
        if (later > 0) __builtin_prefetch(&in->keyEnd[later - 1]);
      }
      if (i + kAhead < end) {
        const uint32_t next = rankOf[i + kAhead];
        __builtin_prefetch(in->keyText.data() + textAt(next), 1);
        __builtin_prefetch(&in->rankRows[next], 1);
      }
      const auto local = static_cast<uint32_t>(i - base[p]);
      const uint32_t r = rankOf[i];
      const std::string_view key = index.key(p, local);
      if (!key.empty()) {
        std::memcpy(in->keyText.data() + textAt(r), key.data(), key.size());
      }
      in->rankRows[r] = index.rows(p, local);
    }
  });
  in->index->release(pool);
  in->index.reset();
  TaskCounter tasks(in->chunks.size());
  pool->runOn(in->chunks.size(), [&](unsigned) {
    size_t c;
    while (tasks.next(&c)) {
      const ChunkRows& chunk = in->chunks[c];
      RowStore& store = in->stores[chunk.store];
      const auto rank = [&](uint32_t g) {
        return rankOf[base[g & kMask] + (g >> kBits)];
      };
      if (chunk.byRuns) {
        GroupRun* const run = store.runs.data() + chunk.firstGroup;
        for (uint64_t i = 0; i < chunk.runs; ++i) {
          run[i].group = rank(run[i].group);
        }
      } else {
        uint32_t* const group = store.group.data() + chunk.firstGroup;
        for (uint64_t i = 0; i < chunk.rows; ++i) group[i] = rank(group[i]);
      }
    }
  });
  rankOf.release(pool);
}

}  // namespace wp2d
