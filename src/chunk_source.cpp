#include "chunk_source.h"

#include <algorithm>
#include <cstring>

namespace wp2d {

ChunkSource::ChunkSource(ReadFn read, size_t chunkSize, bool startsInput)
    : read_(std::move(read)),
      chunkSize_(chunkSize > 0 ? chunkSize : 1),
      startsInput_(startsInput) {}

ChunkSource::ChunkSource(ReadAtFn readAt, uint64_t fileSize, size_t chunkSize)
    : chunkSize_(chunkSize > 0 ? chunkSize : 1),
      startsInput_(true),
      readAt_(std::move(readAt)),
      fileSize_(fileSize) {}

void ChunkSource::growChunks(SizeFn sizeFor) {
  std::lock_guard<std::mutex> lock(mutex_);
  sizeFor_ = std::move(sizeFor);
}

uint64_t ChunkSource::bytesRead() const {
  if (readAt_) return fileBytesRead_.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mutex_);
  return bytesRead_;
}

bool ChunkSource::readFailure(std::string* reason, size_t* firstLost) const {
  std::lock_guard<std::mutex> lock(mutex_);
  *firstLost = firstLost_.load(std::memory_order_relaxed);
  if (!failedRead_) return false;
  *reason = readError_;
  return true;
}

size_t ChunkSource::chunksIssued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nextIndex_;
}

bool ChunkSource::fill(BigArray<char>* buf, size_t want, std::string* err) {
  while (!atEnd_ && buf->size() < want) {
    char* const room = buf->extend(want - buf->size());
    size_t got = 0;
    if (!read_(room, want - buf->size(), &got, err)) return false;
    if (got == 0) atEnd_ = true;
    buf->commit(got);
    bytesRead_ += got;
  }
  return true;
}

bool ChunkSource::next(BigArray<char>* buf, Chunk* chunk, std::string* err,
                       bool* failed) {
  if (readAt_) return nextOfFile(buf, chunk, err, failed);
  *failed = false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return false;
  if (failedRead_) {
    ended_ = true;
    *failed = true;
    *err = readError_;
    return false;
  }
  if (sizeFor_) chunkSize_ = std::max<size_t>(sizeFor_(bytesRead_), 1);
  buf->clear();
  buf->append(carry_.data(), carry_.size());
  carry_.clear();
  // After a failed read, the whole lines read before it are still scanned
  // first, so a bad line among them is reported before the read error.
  const auto readFailed = [&] {
    failedRead_ = true;
    const void* last = memrchr(buf->data(), '\n', buf->size());
    if (last == nullptr) {
      ended_ = true;
      *failed = true;
      *err = readError_;
      return false;
    }
    buf->resize(static_cast<size_t>(static_cast<const char*>(last) -
                                    buf->data()) +
                1);
    return finishChunk(buf, buf->size(), chunk);
  };
  if (!fill(buf, chunkSize_, &readError_)) return readFailed();
  if (buf->size() == 0) {
    ended_ = true;
    return false;
  }
  // The lines that end within the first chunkSize bytes; when none does, the
  // first line alone, read to its end. So a chunk is never much longer than
  // chunkSize unless it is a single line.
  const size_t window = std::min(buf->size(), chunkSize_);
  const void* last = memrchr(buf->data(), '\n', window);
  size_t end = 0;
  if (last != nullptr) {
    end = static_cast<size_t>(static_cast<const char*>(last) - buf->data()) + 1;
  } else {
    size_t searched = window;
    for (;;) {
      const void* first = std::memchr(buf->data() + searched, '\n',
                                      buf->size() - searched);
      if (first != nullptr) {
        end = static_cast<size_t>(static_cast<const char*>(first) -
                                  buf->data()) +
              1;
        break;
      }
      if (atEnd_) {  // the last line, without its line feed
        end = buf->size();
        break;
      }
      searched = buf->size();
      if (!fill(buf, buf->size() * 2, &readError_)) return readFailed();
    }
  }
  carry_.append(buf->data() + end, buf->size() - end);
  buf->resize(end);
  return finishChunk(buf, end, chunk);
}

bool ChunkSource::finishChunk(BigArray<char>* buf, size_t end, Chunk* chunk) {
  chunk->index = nextIndex_++;
  chunk->begin = 0;
  if (chunk->index == 0 && startsInput_ && end >= 3 &&
      std::memcmp(buf->data(), "\xEF\xBB\xBF", 3) == 0) {
    chunk->begin = 3;
  }
  chunk->size = end - chunk->begin;
  return true;
}

bool ChunkSource::readRange(BigArray<char>* buf, uint64_t offset, size_t size,
                            std::string* err) const {
  char* const room = buf->extend(size);
  size_t filled = 0;
  while (filled < size) {
    size_t got = 0;
    if (!readAt_(room + filled, size - filled, offset + filled, &got, err)) {
      buf->commit(filled);
      return false;
    }
    if (got == 0) {
      // The file ended before the size it had when it was opened.
      buf->commit(filled);
      *err = "it shrank while it was read";
      return false;
    }
    filled += got;
  }
  buf->commit(size);
  return true;
}

void ChunkSource::noteFailure(size_t firstLost, std::string reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (firstLost < firstLost_.load(std::memory_order_relaxed)) {
    firstLost_.store(firstLost, std::memory_order_relaxed);
    failedRead_ = true;
    readError_ = std::move(reason);
  }
}

bool ChunkSource::nextOfFile(BigArray<char>* buf, Chunk* chunk,
                             std::string* err, bool* failed) {
  *failed = false;
  // The end of a chunk's last line is looked for in reads of this size
  // past the chunk, growing for a long line.
  constexpr size_t kLookAhead = size_t{4} << 10;
  for (;;) {
    const uint64_t k = nextFileChunk_.fetch_add(1, std::memory_order_relaxed);
    const uint64_t begin = k * chunkSize_;
    if (begin >= fileSize_ || k >= firstLost_.load(std::memory_order_relaxed)) {
      return false;
    }
    const auto index = static_cast<size_t>(k);
    const uint64_t end = std::min(fileSize_, begin + chunkSize_);
    fileBytesRead_.fetch_add(end - begin, std::memory_order_relaxed);
    // From the byte before the chunk, which says whether a line starts at
    // its first byte, to its end.
    const uint64_t from = begin == 0 ? 0 : begin - 1;
    buf->clear();
    std::string reason;
    bool readOk = readRange(buf, from, static_cast<size_t>(end - from), &reason);
    // A read that failed leaves the chunk the whole lines read before it,
    // those of its lines that start at or after `start`.
    const auto failedAfter = [&](size_t start) {
      const void* last =
          start < buf->size()
              ? memrchr(buf->data() + start, '\n', buf->size() - start)
              : nullptr;
      *err = reason;
      if (last == nullptr) {
        noteFailure(index, std::move(reason));
        *failed = true;
        return false;
      }
      noteFailure(index + 1, std::move(reason));
      buf->resize(static_cast<size_t>(static_cast<const char*>(last) -
                                      buf->data()) +
                  1);
      return true;
    };
    size_t start = 0;  // the chunk's first line, in *buf
    if (begin > 0) {
      // A line starts after a line feed from the byte before the chunk to
      // the one before its last.
      const size_t own = static_cast<size_t>(end - from);
      const void* lf =
          std::memchr(buf->data(), '\n', std::min(own - 1, buf->size()));
      if (lf == nullptr && readOk) continue;  // inside a longer line
      if (lf == nullptr) return failedAfter(buf->size());
      start = static_cast<size_t>(static_cast<const char*>(lf) - buf->data()) + 1;
    }
    // The chunk's last line ends at the first line feed from the chunk's
    // last byte on, or at the end of the file.
    size_t searched = static_cast<size_t>(end - 1 - from);
    bool whole = readOk;
    while (readOk) {
      const void* lf = std::memchr(buf->data() + searched, '\n',
                                   buf->size() - searched);
      if (lf != nullptr) {
        buf->resize(static_cast<size_t>(static_cast<const char*>(lf) -
                                        buf->data()) +
                    1);
        break;
      }
      const uint64_t at = from + buf->size();
      if (at >= fileSize_) break;  // the last line, without its line feed
      searched = buf->size();
      // As much again as was read past the chunk so far, at least kLookAhead.
      const size_t past = buf->size() - static_cast<size_t>(end - from);
      const size_t more = static_cast<size_t>(
          std::min<uint64_t>(fileSize_ - at, std::max(past, kLookAhead)));
      readOk = readRange(buf, at, more, &reason);
      whole = readOk;
    }
    if (!whole && !failedAfter(start)) return false;
    chunk->index = index;
    chunk->begin = start;
    if (index == 0 && buf->size() >= 3 &&
        std::memcmp(buf->data(), "\xEF\xBB\xBF", 3) == 0) {
      chunk->begin = 3;
    }
    chunk->size = buf->size() - chunk->begin;
    return true;
  }
}

}  // namespace wp2d
