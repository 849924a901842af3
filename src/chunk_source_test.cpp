#include "chunk_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "parallel.h"
#include "test_input.h"

namespace wp2d {
namespace {

using namespace std::string_literals;

// What one reader got from a source, chunk after chunk.
struct Cut {
  std::vector<std::string> chunks;
  bool failed = false;
  std::string err;
};

// Drains a source over `text` and returns its chunks and any failure. The default failAt lies
// beyond any text, so no failure is expected; a failAt up to text.size() makes the run end in an
// error.
Cut cut(const std::string& text, size_t chunkSize, size_t piece,
        size_t failAt = SIZE_MAX) {
  ChunkSource source(test::readText(text, piece, failAt), chunkSize);
  BigArray<char> buffer;
  Cut out;
  for (;;) {
    Chunk chunk;
    std::string err;
    bool failed = false;
    if (!source.next(&buffer, &chunk, &err, &failed)) {
      out.failed = failed;
      if (failed) out.err = err;
      break;
    }
    EXPECT_EQ(chunk.index, out.chunks.size());
    EXPECT_LE(chunk.begin + chunk.size, buffer.size());
    // The text starts at chunk.begin, not at the buffer's start: begin is 3 when a byte-order mark
    // was dropped. The bytes are copied because the next call reuses the buffer.
    out.chunks.emplace_back(buffer.data() + chunk.begin, chunk.size);
  }
  // After the end or a failure, every call ends at once, as no failure.
  for (int i = 0; i < 2; ++i) {
    Chunk chunk;
    std::string err;
    // Starts as true so that the check below proves next() resets it.
    bool failed = true;
    EXPECT_FALSE(source.next(&buffer, &chunk, &err, &failed));
    EXPECT_FALSE(failed);
  }
  EXPECT_EQ(source.chunksIssued(), out.chunks.size());
  // The byte count includes a dropped mark, so it is compared with the full text. A failing run
  // stops short of a normal end and is left out.
  if (failAt > text.size()) {
    EXPECT_EQ(source.bytesRead(), text.size());
  }
  return out;
}

std::string withoutMark(const std::string& text) {
  // compare() clamps its range to the text, so inputs shorter than three bytes are fine. Just one
  // mark is removed; a second one right after it is data.
  return text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? text.substr(3) : text;
}

// The whole lines of `text` before byte failAt, without a leading mark:
// what the chunks hold when reads from failAt on fail.
std::string wholeLinesBefore(const std::string& text, size_t failAt) {
  const size_t whole = text.rfind('\n', failAt == 0 ? 0 : failAt - 1);
  return withoutMark(failAt == 0 || whole == std::string::npos
                         ? ""
                         : text.substr(0, whole + 1));
}

std::vector<std::string> texts() {
  return {
      "",
      "\n",
      "\n\n\n",
      "a",
      "a\n",
      "ab\ncd",
      "r\tp\nA\tx\t0.5\nA\ty\t0.25\nB\tz\t1\n",
      "one rather long line among short ones\nx\ny\n\nz",
      "\xEF\xBB\xBF",
      "\xEF\xBB\xBF\n",
      "\xEF\xBB\xBFr\tp\nA\tx\t1\n",
      "\xEF\xBB\xBF\xEF\xBB\xBF\n\xEF\xBB\xBF\n",  // only the first is a mark
      "\xEF\xBB\n\xBF",
      "a\xEF\xBB\xBF\n",
      "\r\n\r\n"s + std::string(1, '\0') + "\n",
  };
}

TEST(ChunkSource, WholeLinesForEveryChunkAndReadSize) {
  for (const std::string& text : texts()) {
    // Runs from one byte, where each line becomes its own chunk, to past the text's length, where
    // a single chunk takes it all.
    for (size_t chunkSize = 1; chunkSize <= text.size() + 2; ++chunkSize) {
      for (const size_t piece :
           {size_t{1}, size_t{2}, size_t{3}, size_t{7}, SIZE_MAX}) {
        SCOPED_TRACE(testing::Message()
                     << testing::PrintToString(text) << ", chunks of "
                     << chunkSize << ", reads of " << piece);
        const Cut c = cut(text, chunkSize, piece);
        EXPECT_FALSE(c.failed);
        std::string joined;
        for (size_t i = 0; i < c.chunks.size(); ++i) {
          const std::string& chunk = c.chunks[i];
          joined += chunk;
          // Only the file's last line may lack its line feed.
          if (i + 1 < c.chunks.size()) {
            ASSERT_FALSE(chunk.empty()) << "chunk " << i;
            ASSERT_EQ(chunk.back(), '\n') << "chunk " << i;
          }
          // A chunk longer than asked for is a single line.
          if (chunk.size() > chunkSize) {
            const size_t lineFeed = chunk.find('\n');
            // The first line feed must be the last byte, or be absent in the file's last chunk.
            // With chunks of 2, "ab\ncd" gives "ab\n", which is longer than 2 but a single line.
            ASSERT_TRUE(
                lineFeed == chunk.size() - 1 ||
                (lineFeed == std::string::npos && i + 1 == c.chunks.size()))
                << "chunk " << i;
          }
        }
        EXPECT_EQ(joined, withoutMark(text));
        // A text that is just a mark still yields one chunk, of size 0, because the mark is
        // dropped after the chunk is cut.
        if (!text.empty()) {
          EXPECT_GE(c.chunks.size(), 1u);
        }
      }
    }
  }
}

TEST(ChunkSource, AReadErrorAfterWholeLines) {
  // The whole lines read before a failed read come as chunks; then the
  // failure is reported once.
  for (const std::string& text :
       {"r\tp\nA\tx\t1\nB\ty\nC\tz\t1\n"s, "\xEF\xBB\xBFr\tp\nA\tx\t1\nB"s,
        "a long first line\nb\n"s}) {
    for (size_t failAt = 0; failAt <= text.size(); ++failAt) {
      const std::string want = wholeLinesBefore(text, failAt);
      for (size_t chunkSize = 1; chunkSize <= text.size() + 1; ++chunkSize) {
        for (const size_t piece : {size_t{1}, size_t{4}, SIZE_MAX}) {
          SCOPED_TRACE(testing::Message()
                       << testing::PrintToString(text) << " failing at "
                       << failAt << ", chunks of " << chunkSize << ", reads of "
                       << piece);
          const Cut c = cut(text, chunkSize, piece, failAt);
          EXPECT_TRUE(c.failed);
          EXPECT_EQ(c.err, test::kReadFailure);
          std::string joined;
          for (const std::string& chunk : c.chunks) {
            ASSERT_FALSE(chunk.empty());
            ASSERT_EQ(chunk.back(), '\n');
            joined += chunk;
          }
          ASSERT_EQ(joined, want);
        }
      }
    }
  }
}

TEST(ChunkSource, GrowingChunksFollowTheBytesRead) {
  // Lines of ten bytes: a chunk holds the whole lines within its size, here
  // a 64th of the bytes read before it, from 16 to 4096 bytes.
  std::string text;
  for (int i = 0; i < 40000; ++i) text += std::to_string(100000000 + i) + "\n";
  for (const size_t piece : {size_t{7}, size_t{1000}, SIZE_MAX}) {
    SCOPED_TRACE(testing::Message() << "reads of " << piece);
    ChunkSource source(test::readText(text, piece), 16);
    source.growChunks([](uint64_t read) {
      return static_cast<size_t>(std::clamp<uint64_t>(read / 64, 16, 4096));
    });
    BigArray<char> buffer;
    Chunk chunk;
    std::string err;
    bool failed = false;
    std::string joined;
    std::vector<std::pair<size_t, size_t>> sizes;  // chunk, window
    while (source.next(&buffer, &chunk, &err, &failed)) {
      sizes.emplace_back(chunk.size,
                         std::clamp<size_t>(joined.size() / 64, 16, 4096));
      joined.append(buffer.data() + chunk.begin, chunk.size);
    }
    EXPECT_FALSE(failed);
    EXPECT_TRUE(joined == text);
    ASSERT_GT(sizes.size(), 40u);
    // But for the last, each chunk holds the whole lines of its window or
    // one line fewer (the bytes read ahead are less than a chunk).
    for (size_t i = 0; i + 1 < sizes.size(); ++i) {
      const auto [size, window] = sizes[i];
      EXPECT_LE(size, window) << "chunk " << i;
      EXPECT_GE(size + 10, window / 10 * 10) << "chunk " << i;
    }
    EXPECT_EQ(sizes[sizes.size() - 2].first, 4090u);
  }
}

// The chunks 7 threads take from *source at once, by index; a chunk taken
// twice, or a failure, is a test failure.
std::map<size_t, std::string> takeOnSevenThreads(ChunkSource* source) {
  std::mutex mutex;
  std::map<size_t, std::string> chunks;
  WorkerPool pool(7);
  pool.runOnAll([&](unsigned) {
    BigArray<char> buffer;
    Chunk chunk;
    std::string err;
    bool failed = false;
    while (source->next(&buffer, &chunk, &err, &failed)) {
      std::string got(buffer.data() + chunk.begin, chunk.size);
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_TRUE(chunks.emplace(chunk.index, std::move(got)).second)
          << "chunk " << chunk.index << " twice";
    }
    EXPECT_FALSE(failed);
  });
  return chunks;
}

// Lines of 0 to 22 bytes, 2000 of them.
std::string manyLines() {
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    text += std::string(static_cast<size_t>(i % 23), 'x') + "\n";
  }
  return text;
}

TEST(ChunkSource, ThreadsTakeEveryChunkOnce) {
  const std::string text = manyLines();
  ChunkSource source(test::readText(text, 3), 40);
  const std::map<size_t, std::string> chunks = takeOnSevenThreads(&source);
  std::string joined;
  size_t expected = 0;
  for (const auto& [index, chunk] : chunks) {
    EXPECT_EQ(index, expected++);
    joined += chunk;
  }
  EXPECT_TRUE(joined == text);
  EXPECT_EQ(source.chunksIssued(), chunks.size());
  EXPECT_EQ(source.bytesRead(), text.size());
}

// What a file's chunks gave one reader: each chunk with the offset of its
// first byte in the file.
struct FileCut {
  std::vector<std::pair<uint64_t, std::string>> chunks;
  std::vector<size_t> indices;
  bool readFailed = false;
  std::string reason;
  size_t firstLost = SIZE_MAX;
};

FileCut cutFile(const std::string& text, size_t chunkSize, size_t piece,
                size_t failAt = SIZE_MAX) {
  ChunkSource source(test::readTextAt(text, piece, failAt),
                     test::fileSizeOf(text, failAt), chunkSize);
  BigArray<char> buffer;
  FileCut out;
  uint64_t at = 0;
  for (;;) {
    Chunk chunk;
    std::string err;
    bool failed = false;
    if (!source.next(&buffer, &chunk, &err, &failed)) {
      if (failed) {
        EXPECT_EQ(err, test::kReadFailure);
      }
      break;
    }
    if (!out.indices.empty()) {
      EXPECT_GT(chunk.index, out.indices.back());
    }
    EXPECT_LE(chunk.begin + chunk.size, buffer.size());
    out.indices.push_back(chunk.index);
    if (chunk.index == 0) at = chunk.begin;
    out.chunks.emplace_back(at,
                            std::string(buffer.data() + chunk.begin, chunk.size));
    at += chunk.size;
  }
  Chunk chunk;
  std::string err;
  bool failed = true;
  EXPECT_FALSE(source.next(&buffer, &chunk, &err, &failed));
  EXPECT_FALSE(failed);
  out.readFailed = source.readFailure(&out.reason, &out.firstLost);
  return out;
}

TEST(ChunkSource, AFilesChunksHoldTheLinesThatStartInThem) {
  // Chunk k of a file holds the lines that start within its k-th
  // chunkSize bytes, whatever the reads return; a chunk that no line starts
  // in is passed over, and the chunks joined are the file.
  std::vector<std::string> all = texts();
  std::string longLines;
  for (int i = 0; i < 40; ++i) {
    longLines += std::string(static_cast<size_t>(i * 37 % 300), 'x') + "\n";
  }
  all.push_back(longLines);
  all.push_back(longLines + "no line feed at the end");
  for (const std::string& text : all) {
    const size_t most = text.size() <= 64 ? text.size() + 2 : 700;
    for (size_t chunkSize = 1; chunkSize <= most;
         chunkSize += chunkSize < 64 ? 1 : 37) {
      for (const size_t piece : {size_t{1}, size_t{3}, SIZE_MAX}) {
        SCOPED_TRACE(testing::Message()
                     << testing::PrintToString(text.substr(0, 40))
                     << ", chunks of " << chunkSize << ", reads of " << piece);
        const FileCut c = cutFile(text, chunkSize, piece);
        EXPECT_FALSE(c.readFailed);
        EXPECT_EQ(c.firstLost, SIZE_MAX);
        std::string joined;
        for (size_t i = 0; i < c.chunks.size(); ++i) {
          const auto& [offset, chunk] = c.chunks[i];
          joined += chunk;
          if (i + 1 < c.chunks.size()) {
            ASSERT_FALSE(chunk.empty()) << "chunk " << i;
            ASSERT_EQ(chunk.back(), '\n') << "chunk " << i;
          }
          // Its first line starts within its own bytes of the file.
          const uint64_t lineStart = i == 0 ? 0 : offset;
          ASSERT_EQ(lineStart / chunkSize, c.indices[i]) << "chunk " << i;
        }
        EXPECT_EQ(joined, withoutMark(text));
      }
    }
  }
}

TEST(ChunkSource, AFilesReadErrorStopsTheChunksAfterIt) {
  // Reads from failAt on fail. The chunks before the first that lost lines
  // to it hold exactly the whole lines before failAt, and the failure is
  // reported once every chunk is done; chunks after it are not read.
  std::string lines;
  for (int i = 0; i < 30; ++i) {
    lines += "A\t" + std::string(static_cast<size_t>(i * 7 % 20), 'y') + "\t1\n";
  }
  for (const std::string& text :
       {"r\tp\nA\tx\t1\nB\ty\nC\tz\t1\n"s, "\xEF\xBB\xBFr\tp\nA\tx\t1\nB"s,
        "a long first line\nb\n"s, lines}) {
    for (size_t failAt = 0; failAt <= text.size(); ++failAt) {
      const std::string want = wholeLinesBefore(text, failAt);
      for (const size_t chunkSize : {size_t{1}, size_t{5}, size_t{16},
                                     size_t{100}, text.size() + 1}) {
        for (const size_t piece : {size_t{1}, SIZE_MAX}) {
          SCOPED_TRACE(testing::Message()
                       << testing::PrintToString(text.substr(0, 40))
                       << " failing at " << failAt << ", chunks of "
                       << chunkSize << ", reads of " << piece);
          const FileCut c = cutFile(text, chunkSize, piece, failAt);
          EXPECT_TRUE(c.readFailed);
          EXPECT_EQ(c.reason, test::kReadFailure);
          std::string joined;
          for (size_t i = 0; i < c.chunks.size(); ++i) {
            if (c.indices[i] >= c.firstLost) break;
            joined += c.chunks[i].second;
          }
          ASSERT_EQ(joined, want);
        }
      }
    }
  }
}

TEST(ChunkSource, ThreadsReadAFilesChunksAtOnce) {
  const std::string text = manyLines();
  ChunkSource source(test::readTextAt(text, 3), text.size(), 40);
  const std::map<size_t, std::string> chunks = takeOnSevenThreads(&source);
  std::string joined;
  for (const auto& [index, chunk] : chunks) joined += chunk;
  EXPECT_TRUE(joined == text);
  EXPECT_EQ(source.bytesRead(), text.size());
  std::string reason;
  size_t firstLost = 0;
  EXPECT_FALSE(source.readFailure(&reason, &firstLost));
  EXPECT_EQ(firstLost, SIZE_MAX);
}

}  // namespace
}  // namespace wp2d
