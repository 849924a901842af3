/*
 * Serves a text from memory as a stream or as a file read at offsets, runs the loader on it, and
 * copies the outcome into strings and numbers that can be compared and printed. loadEveryWay takes
 * its list of layouts from everyLayout and calls loadText once per layout, holding each result
 * against that of the first. loadText builds the reader, loads, orders the groups and only then
 * walks the chunks, since rows are named by group rank. Worker pools are the state shared between
 * calls.
 */
#include "test_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "key_order.h"

namespace wp2d::test {
namespace {

// Comparing bits also lets a NaN equal another with the same bits, which == on doubles would deny.
uint64_t bitsOf(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// A text for a failure message: long ones shortened, bytes that are not
// printable ASCII escaped.
std::string shown(std::string_view s) {
  constexpr size_t kMost = 60;
  std::string out = "\"";
  for (size_t i = 0; i < std::min(s.size(), kMost); ++i) {
    // Unsigned, so that a byte from 0x80 up cannot become a negative index into kHex: 0xE9 gives
    // kHex[14] and kHex[9], shown as \xE9.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 32 && c < 127 && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out += "\"";
  if (s.size() > kMost) out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

std::string shownOptional(const std::optional<std::string>& s) {
  return s ? shown(std::string_view(*s)) : "(none)";
}

}  // namespace

// (A read size and an offset; the tests name both at every call.)
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
ChunkSource::ReadFn readText(std::string_view text, size_t piece,
                             size_t failAt) {
  // The default failAt, SIZE_MAX, is past any text, so no read fails. With failAt == text.size()
  // the whole text is handed out and the failure takes the place of the end.
  const bool fails = failAt <= text.size();
  const size_t stop = fails ? failAt : text.size();
  // The position and the end flag live in the closure, hence mutable. The text is held as a view,
  // so its bytes must outlive the reader.
  return [text, piece, fails, stop, at = size_t{0}, ended = false](
             char* buf, size_t size, size_t* got, std::string* err) mutable {
    EXPECT_FALSE(ended) << "read again after the end was reported";
    if (fails && at == stop) {
      *err = kReadFailure;
      return false;
    }
    *got = std::min({size, piece, stop - at});
    std::memcpy(buf, text.data() + at, *got);
    at += *got;
    // A read of zero bytes is how the end is reported.
    if (*got == 0) ended = true;
    return true;
  };
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
ChunkSource::ReadAtFn readTextAt(std::string_view text, size_t piece,
                                 size_t failAt) {
  const uint64_t size = fileSizeOf(text, failAt);
  // Keeps no position between calls, so calls from several threads do not disturb each other.
  return [text, piece, failAt, size](char* buf, size_t want, uint64_t offset,
                                     size_t* got, std::string* err) {
    EXPECT_LE(offset + want, size) << "read past the end of the file";
    if (offset >= failAt) {
      *err = kReadFailure;
      return false;
    }
    // Offsets at or past stop get zero bytes; without that case the unsigned stop - offset would
    // wrap to a huge count.
    const uint64_t stop = std::min<uint64_t>(failAt, text.size());
    *got = offset >= stop ? 0
                          : static_cast<size_t>(std::min<uint64_t>(
                                {want, piece, stop - offset}));
    std::memcpy(buf, text.data() + offset, *got);
    return true;
  };
}

uint64_t fileSizeOf(std::string_view text, size_t failAt) {
  // A 10-byte text with failAt 10 is 11 bytes long, so that a reader going by the size still asks
  // for offset 10 and meets the failure. With failAt 4 it stays 10.
  return text.size() + (failAt == text.size() ? 1 : 0);
}

WorkerPool* sharedPool(unsigned threads) {
  static std::mutex mutex;
  static std::map<unsigned, std::unique_ptr<WorkerPool>> pools;
  // Held over both lookup and creation, so two callers asking for the same count get one pool. The
  // map keeps ownership; callers must not delete the pointer.
  std::lock_guard<std::mutex> lock(mutex);
  std::unique_ptr<WorkerPool>& pool = pools[threads];
  if (!pool) pool = std::make_unique<WorkerPool>(threads);
  return pool.get();
}

std::string describe(const Layout& layout) {
  std::ostringstream s;
  s << "chunks of " << layout.chunkSize << " bytes, reads of at most ";
  if (layout.piece == SIZE_MAX) {
    s << "what is asked";
  } else {
    s << layout.piece << " bytes";
  }
  s << ", " << layout.threads << (layout.threads == 1 ? " thread" : " threads");
  if (layout.atOffsets) s << ", read as a file at offsets";
  return s.str();
}

std::vector<Layout> everyLayout(size_t size) {
  // Small texts get every chunk size, so that every line boundary falls at
  // a chunk's end in some layout; large ones sizes that grow by about half.
  std::vector<size_t> chunks;
  // For 100 bytes the sizes are 1, 2, 3, 4, 6, 9, 13, 19, 28, 42, 63, 94, and 101 is added below.
  // Steps of one under 4 are needed to get going: 1 * 3 / 2 is 1 again.
  for (size_t c = 1; c <= size + 1;
       c = size <= 64 || c < 4 ? c + 1 : c * 3 / 2) {
    chunks.push_back(c);
  }
  if (chunks.back() != size + 1) chunks.push_back(size + 1);
  const std::vector<size_t> pieces = size <= 4096
                                         ? std::vector<size_t>{1, 3, SIZE_MAX}
                                         : std::vector<size_t>{1000, SIZE_MAX};
  std::vector<Layout> layouts;
  // First the plainest: the whole text in one chunk, one read, one thread.
  layouts.push_back(Layout{size + 1, SIZE_MAX, 1});
  for (const unsigned threads : {1u, 2u, 7u}) {
    for (const size_t piece : pieces) {
      for (const size_t chunk : chunks) {
        layouts.push_back(Layout{chunk, piece, threads});
      }
    }
    // A file's chunks, with the smallest reads and whole ones.
    for (const size_t piece : {pieces.front(), SIZE_MAX}) {
      for (const size_t chunk : chunks) {
        layouts.push_back(Layout{chunk, piece, threads, true});
      }
    }
  }
  return layouts;
}

bool operator==(const Row& a, const Row& b) {
  return a.dim1 == b.dim1 && a.dim2 == b.dim2 &&
         bitsOf(a.prob) == bitsOf(b.prob);
}

void PrintTo(const Row& row, std::ostream* os) {
  // 17 significant digits tell any two different finite doubles apart, and a stream of its own
  // leaves the precision of *os unchanged.
  std::ostringstream prob;
  prob.precision(17);
  prob << row.prob;
  *os << "{" << shown(row.dim1) << ", " << shown(row.dim2) << ", " << prob.str()
      << "}";
}

// Error texts count too, so a failing input must fail with the same message in every layout.
bool operator==(const Loaded& a, const Loaded& b) {
  return a.ok == b.ok && a.err == b.err && a.dim1Header == b.dim1Header &&
         a.dim2Header == b.dim2Header && a.rows == b.rows &&
         a.groups == b.groups;
}

void PrintTo(const Loaded& loaded, std::ostream* os) {
  if (!loaded.ok) {
    *os << "failed: " << loaded.err;
    return;
  }
  *os << "headers " << shownOptional(loaded.dim1Header) << ", "
      << shownOptional(loaded.dim2Header) << "; " << loaded.rows.size()
      << " rows:";
  for (const Row& row : loaded.rows) {
    *os << " ";
    PrintTo(row, os);
  }
  *os << "; groups:";
  for (const auto& [key, rows] : loaded.groups) {
    *os << " " << shown(key) << " x" << rows;
  }
}

Loaded loadText(std::string_view text, const ReadOptions& options,
                const Layout& layout, size_t failAt, LoadedInput* keep) {
  LoadedInput local;
  // Emptied before use, so a kept input carries nothing over from an earlier load. The result
  // holds copies, not views, and so outlives the local one.
  LoadedInput* const in = keep != nullptr ? keep : &local;
  *in = LoadedInput();
  WorkerPool* const pool = sharedPool(layout.threads);
  InputReader reader{readText(text, layout.piece, failAt), layout.chunkSize};
  if (layout.atOffsets) {
    reader.read = nullptr;
    reader.readAt = readTextAt(text, layout.piece, failAt);
    reader.fileSize = fileSizeOf(text, failAt);
    // One more than the full chunks: 10 bytes in chunks of 4 give 3, and 12 bytes give 4. The
    // chunk size must not be 0, which is what a default Layout has.
    reader.maxChunks = static_cast<size_t>(reader.fileSize / layout.chunkSize + 1);
  }
  Loaded out;
  out.ok = loadRows(reader, options, "in.tsv", pool, in, &out.err);
  // After a failure only ok and err are set; headers, rows and groups stay empty.
  if (!out.ok) return out;
  out.dim1Header = in->dim1Header;
  out.dim2Header = in->dim2Header;
  orderGroups(pool, in);

  const size_t groups = in->groups();
  for (size_t r = 0; r < groups; ++r) {
    const std::string_view key = in->keyOfRank(r);
    if (r > 0 && !bytesLess(in->keyOfRank(r - 1), key)) {
      ADD_FAILURE() << "groups " << r - 1 << " and " << r
                    << " are not in key order: " << shown(in->keyOfRank(r - 1))
                    << ", " << shown(key);
    }
    out.groups.emplace_back(std::string(key), in->rowsOfRank(r));
  }

  std::vector<uint64_t> counted(groups, 0);
  for (size_t c = 0; c < in->chunks.size(); ++c) {
    const ChunkRows& chunk = in->chunks[c];
    // Rows are collected in vector order, which is file order only if each chunk sits at its own
    // index.
    if (chunk.index != c) {
      ADD_FAILURE() << "chunk " << c << " has the index " << chunk.index;
    }
    const RowStore& store = in->stores[chunk.store];
    const char* const textEnd = store.dim2Text.data() + store.dim2Text.size();
    const std::vector<uint32_t> ranks = rowGroups(store, chunk);
    const std::vector<const char*> dim2s = rowDim2s(store, chunk);
    // Checked before ranks is indexed by row below.
    if (ranks.size() != chunk.rows) {
      ADD_FAILURE() << "chunk " << c << " has " << ranks.size()
                    << " groups for " << chunk.rows << " rows";
      return out;
    }
    for (uint64_t i = 0; i < chunk.rows; ++i) {
      // Ranks and dim2 pointers are indexed within the chunk, probabilities within the whole
      // store, hence the shift by firstRow.
      const uint64_t row = chunk.firstRow + i;
      const uint32_t rank = ranks[i];
      if (rank >= groups) {
        ADD_FAILURE() << "row " << out.rows.size() << " has the group rank "
                      << rank << " of " << groups;
        return out;
      }
      ++counted[rank];
      const char* const dim2 = dim2s[i];
      // A dim2 comes as a bare start pointer, so its length is found by searching for the
      // delimiter, no further than the end of the store's text.
      const void* const end =
          dim2 < textEnd
              ? std::memchr(dim2, options.fieldDelimiter,
                            static_cast<size_t>(textEnd - dim2))
              : nullptr;
      if (end == nullptr) {
        ADD_FAILURE() << "row " << out.rows.size()
                      << ": no delimiter after its dim2";
        return out;
      }
      out.rows.push_back(Row{
          std::string(in->keyOfRank(rank)),
          std::string(
              dim2, static_cast<size_t>(static_cast<const char*>(end) - dim2)),
          store.prob[row]});
    }
  }
  EXPECT_EQ(in->rows, out.rows.size());
  // Compares the rows actually met with the count the loader gave for each rank.
  for (size_t r = 0; r < groups; ++r) {
    EXPECT_EQ(counted[r], out.groups[r].second)
        << "rows of group " << shown(out.groups[r].first);
  }
  return out;
}

Loaded loadEveryWay(std::string_view text, const ReadOptions& options,
                    size_t failAt) {
  const std::vector<Layout> layouts = everyLayout(text.size());
  Loaded first = loadText(text, options, layouts[0], failAt);
  for (size_t i = 1; i < layouts.size(); ++i) {
    const Loaded other = loadText(text, options, layouts[i], failAt);
    if (!(other == first)) {
      ADD_FAILURE() << "Loading in " << describe(layouts[i]) << " gives\n  "
                    << testing::PrintToString(other) << "\nbut in "
                    << describe(layouts[0]) << "\n  "
                    << testing::PrintToString(first);
      // One differing layout is enough; the remaining ones are not loaded. The reference result
      // itself is not judged here, so the caller has to check what is returned.
      break;
    }
  }
  return first;
}

}  // namespace wp2d::test
