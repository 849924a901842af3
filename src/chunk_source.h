// Cutting the input into chunks of whole lines, one for each reading thread
// in turn.
#ifndef WP2D_CHUNK_SOURCE_H_
#define WP2D_CHUNK_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "big_array.h"

namespace wp2d {

// A chunk of the input: text [begin, begin + size) of the buffer it was read
// into, and its place among the chunks (0, 1, 2, ... in file order).
struct Chunk {
  size_t index = 0;
  size_t begin = 0;
  size_t size = 0;
};

// Hands out the input's bytes as chunks of whole lines, in file order, to
// any thread that asks; reading happens under a lock, the rest of a chunk's
// work does not. A chunk holds the lines that end within about chunkSize
// bytes (at least one line), so a line longer than that makes a chunk of
// its own; only the file's last line may lack its line feed. Each chunk
// starts in a buffer of the caller's, so chunks are scanned at the same time
// in different buffers. A UTF-8 byte-order mark at the very start of the
// input is left out of chunk 0, unless the bytes read are a later part of
// the input (`startsInput` false), where such bytes are data.
class ChunkSource {
 public:
  // Reads up to `size` bytes into `buf` and sets *got (0 at the end);
  // returns false with *err, the reason, on failure.
  using ReadFn =
      std::function<bool(char* buf, size_t size, size_t* got, std::string* err)>;

  ChunkSource(ReadFn read, size_t chunkSize, bool startsInput = true);

  // For an input of unknown size: from now on each chunk is about
  // sizeFor(the bytes read before it) bytes, in place of chunkSize.
  using SizeFn = std::function<size_t(uint64_t bytesRead)>;
  void growChunks(SizeFn sizeFor);

  // Reads the next chunk into *buf (replacing what it held). Returns false at
  // the end of the input, and also when a read fails: *err then holds the
  // reason and *failed is true. After either, every later call returns false
  // (with *failed false).
  bool next(BigArray<char>* buf, Chunk* chunk, std::string* err, bool* failed);

  // Bytes read from the input so far (progress).
  uint64_t bytesRead() const;

  // The index the next chunk would get: after the end, the number of chunks.
  size_t chunksIssued() const;

 private:
  // Reads until `buf` holds `want` bytes or the input ends; false on error.
  bool fill(BigArray<char>* buf, size_t want, std::string* err);

  // Numbers the chunk [0, end) of *buf; drops a leading byte-order mark of
  // chunk 0.
  bool finishChunk(BigArray<char>* buf, size_t end, Chunk* chunk);

  ReadFn read_;
  size_t chunkSize_;
  SizeFn sizeFor_;  // empty: every chunk is about chunkSize_
  bool startsInput_;
  mutable std::mutex mutex_;
  BigArray<char> carry_;  // the start of a line read with the previous chunk
  size_t nextIndex_ = 0;
  bool ended_ = false;
  bool atEnd_ = false;  // the input has no more bytes
  uint64_t bytesRead_ = 0;
  bool failedRead_ = false;  // a read failed after the last chunk was read
  std::string readError_;
};

}  // namespace wp2d

#endif  // WP2D_CHUNK_SOURCE_H_
