#include "chunk_source.h"

#include <algorithm>
#include <cstring>

namespace wp2d {

ChunkSource::ChunkSource(ReadFn read, size_t chunkSize, bool startsInput)
    : read_(std::move(read)),
      chunkSize_(chunkSize > 0 ? chunkSize : 1),
      startsInput_(startsInput) {}

void ChunkSource::growChunks(SizeFn sizeFor) {
  std::lock_guard<std::mutex> lock(mutex_);
  sizeFor_ = std::move(sizeFor);
}

uint64_t ChunkSource::bytesRead() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytesRead_;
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
  *failed = false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return false;
  if (failedRead_) {
    ended_ = true;
    *failed = true;
    *err = std::move(readError_);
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
      *err = std::move(readError_);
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

}  // namespace wp2d
