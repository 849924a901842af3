#include "byte_pipe.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace wp2d {

// A size and a count, named wherever a pipe is made.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
BytePipe::BytePipe(size_t blockSize, size_t blockCount)
    : blockSize_(blockSize) {
  // Blocks are allocated as they are first needed, so a short input takes
  // no more memory than it fills.
  blocks_.resize(blockCount);
  free_.reserve(blockCount);
  for (size_t i = blockCount; i > 0; --i) free_.push_back(i - 1);
}

char* BytePipe::acquire(size_t* size) {
  std::unique_lock<std::mutex> lock(mutex_);
  freed_.wait(lock, [this] { return closed_ || !free_.empty(); });
  if (closed_) return nullptr;
  producing_ = free_.back();
  free_.pop_back();
  lock.unlock();
  std::unique_ptr<char[]>& block = blocks_[producing_];
  if (!block) block.reset(new char[blockSize_]);
  *size = blockSize_;
  return block.get();
}

void BytePipe::push(size_t n) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (n == 0) {
      free_.push_back(producing_);
      return;
    }
    filled_.push_back(Filled{producing_, n});
  }
  ready_.notify_one();
}

void BytePipe::finish(bool ok, std::string err) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    failed_ = !ok;
    error_ = std::move(err);
  }
  ready_.notify_one();
}

bool BytePipe::takeNext(bool wait, bool* took, std::string* err) {
  *took = false;
  std::unique_lock<std::mutex> lock(mutex_);
  if (consuming_) {
    free_.push_back(current_.block);
    consuming_ = false;
    freed_.notify_one();
  }
  if (filled_.empty() && !wait) return true;
  ready_.wait(lock, [this] { return finished_ || !filled_.empty(); });
  if (filled_.empty()) {
    if (!failed_) return true;  // the end
    *err = error_;
    return false;
  }
  current_ = filled_.front();
  filled_.pop_front();
  consuming_ = true;
  taken_ = 0;
  *took = true;
  return true;
}

bool BytePipe::read(char* buf, size_t size, size_t* got, std::string* err) {
  *got = 0;
  while (*got < size) {
    if (consuming_ && taken_ < current_.size) {
      const size_t n = std::min(size - *got, current_.size - taken_);
      std::memcpy(buf + *got, blocks_[current_.block].get() + taken_, n);
      taken_ += n;
      *got += n;
      continue;
    }
    // The block in hand is used up; with bytes copied already, what is
    // here is handed out rather than waited for.
    bool took = false;
    if (!takeNext(*got == 0, &took, err)) return false;
    if (!took) return true;
  }
  return true;
}

bool BytePipe::next(const char** data, size_t* size, std::string* err) {
  *size = 0;
  if (!consuming_ || taken_ == current_.size) {
    bool took = false;
    if (!takeNext(true, &took, err)) return false;
    if (!took) return true;  // the end
  }
  *data = blocks_[current_.block].get() + taken_;
  *size = current_.size - taken_;
  taken_ = current_.size;
  return true;
}

bool BytePipe::ready() {
  if (consuming_ && taken_ < current_.size) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_ || !filled_.empty();
}

void BytePipe::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  freed_.notify_one();
}

}  // namespace wp2d
