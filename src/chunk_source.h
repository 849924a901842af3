// Cutting the input into chunks of whole lines: a stream's one reading
// thread at a time, a regular file's by every reading thread at once.
#ifndef WP2D_CHUNK_SOURCE_H_
#define WP2D_CHUNK_SOURCE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "big_array.h"

namespace wp2d {

// A chunk of the input: text [begin, begin + size) of the buffer it was read
// into, and its place among the chunks (increasing in file order: 0, 1,
// 2, ..., or with gaps for a file's chunks that no line starts in).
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
//
// A regular file of known size is read otherwise, so that no thread waits
// for another's read: chunk k holds the lines that start within
// [k * chunkSize, (k + 1) * chunkSize) of the file, and each caller reads
// its own chunk with reads at that offset, the last line read on to its
// end. A chunk that no line starts in (inside a longer line) is passed
// over. A read that fails stops the chunks after it; the whole lines read
// before it in its chunk are still handed out.
class ChunkSource {
 public:
  // Reads up to `size` bytes into `buf` and sets *got (0 at the end);
  // returns false with *err, the reason, on failure.
  using ReadFn =
      std::function<bool(char* buf, size_t size, size_t* got, std::string* err)>;

  ChunkSource(ReadFn read, size_t chunkSize, bool startsInput = true);

  // Reads up to `size` bytes from `offset` into `buf` and sets *got (0 at
  // the end); returns false with *err on failure. Called from any thread.
  using ReadAtFn = std::function<bool(char* buf, size_t size, uint64_t offset,
                                      size_t* got, std::string* err)>;

  // The regular file of `fileSize` bytes that readAt reads, from its start.
  ChunkSource(ReadAtFn readAt, uint64_t fileSize, size_t chunkSize);

  // For an input of unknown size: from now on each chunk is about
  // sizeFor(the bytes read before it) bytes, in place of chunkSize.
  using SizeFn = std::function<size_t(uint64_t bytesRead)>;
  void growChunks(SizeFn sizeFor);

  // Reads the next chunk into *buf (replacing what it held). Returns false at
  // the end of the input, and also when a read fails: *err then holds the
  // reason and *failed is true. After either, every later call returns false
  // (with *failed false).
  bool next(BigArray<char>* buf, Chunk* chunk, std::string* err, bool* failed);

  // Whether a read failed, with its reason. Chunks from index *firstLost on
  // (SIZE_MAX: none) were read after the failure, or instead of lines that
  // could not be read: what they hold must not be reported, as a stream's
  // chunks after a failure are never read. Call once every next() is done.
  bool readFailure(std::string* reason, size_t* firstLost) const;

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

  // next() of a regular file's chunks.
  bool nextOfFile(BigArray<char>* buf, Chunk* chunk, std::string* err,
                  bool* failed);
  // Appends the file's bytes [offset, offset + size) to *buf.
  bool readRange(BigArray<char>* buf, uint64_t offset, size_t size,
                 std::string* err) const;
  // Notes a failed read of a file's chunk; chunks from firstLost on are lost.
  void noteFailure(size_t firstLost, std::string reason);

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

  // A regular file's chunks (readAt_ set).
  ReadAtFn readAt_;
  uint64_t fileSize_ = 0;
  std::atomic<uint64_t> nextFileChunk_{0};
  std::atomic<uint64_t> fileBytesRead_{0};
  std::atomic<size_t> firstLost_{SIZE_MAX};  // written under mutex_
};

}  // namespace wp2d

#endif  // WP2D_CHUNK_SOURCE_H_
