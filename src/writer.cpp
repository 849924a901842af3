#include "writer.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace wp2d {

void OutputText::header(std::string_view dim1Name, char delim,
                        std::string_view dim2Name) {
  append(dim1Name);
  text_.push_back(delim);
  append(dim2Name);
  text_.push_back('\n');
}

void OrderedOutput::write(const char* data, size_t size,
                          std::unique_lock<std::mutex>* lock) {
  if (failed_ || size == 0) return;
  lock->unlock();
  std::string reason;
  const bool written = (*sink_)(data, size, &reason);
  lock->lock();
  if (!written) {
    failed_ = true;
    reason_ = std::move(reason);
  }
}

void OrderedOutput::deliver(size_t piece, OutputText* text, bool done) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto room = [&] {
    return failed_ || piece == next_ || waitingBytes_ < maxWaiting_;
  };
  if (!room()) {
    ++roomWaiters_;
    room_.wait(lock, room);
    --roomWaiters_;
  }
  if (piece != next_ || writing_) {
    // The piece waits: for its turn, or for the worker writing now, who
    // writes it when it is done. The caller goes on with a spare buffer.
    Waiting& w = waiting_[piece];
    if (!failed_ && text->size() > 0) {
      BigArray<char> part;
      if (!spare_.empty()) {
        spareBytes_ -= spare_.back().capacity();
        part.swap(spare_.back());
        spare_.pop_back();
      }
      text->swapBuffer(&part);
      waitingBytes_ += part.capacity();
      w.parts.push_back(std::move(part));
    }
    w.done = w.done || done;
    text->clear();
    return;
  }
  // This caller writes, without holding the lock, so that other workers
  // hand in their pieces meanwhile: its own text, then whatever waits for
  // the next turns. Nothing waits for the current turn when nobody writes.
  writing_ = true;
  write(text->data(), text->size(), &lock);
  text->clear();
  if (done) ++next_;
  for (;;) {
    const auto it = waiting_.find(next_);
    if (it == waiting_.end()) break;
    std::vector<BigArray<char>> parts;
    parts.swap(it->second.parts);
    if (it->second.done) ++next_;
    waiting_.erase(it);
    for (BigArray<char>& part : parts) {
      waitingBytes_ -= part.capacity();
      // Callers waiting for room are woken once the writing has made room
      // for many parts, not after every one: waking them all costs the
      // writer more than writing a part, and most would find no room yet.
      if (roomWaiters_ > 0 && waitingBytes_ < maxWaiting_ / 2) {
        room_.notify_all();
      }
      write(part.data(), part.size(), &lock);
      if (spareBytes_ + part.capacity() <= maxWaiting_) {
        spareBytes_ += part.capacity();
        part.clear();
        spare_.push_back(std::move(part));
      }
    }
  }
  writing_ = false;
  room_.notify_all();
}

void OrderedOutput::abandon() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failed_) {
      failed_ = true;
      reason_ = "the run stopped";
    }
  }
  room_.notify_all();
}

bool OrderedOutput::ok(std::string* err) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failed_) *err = reason_;
  return !failed_;
}

HeldOutput::HeldOutput(size_t memoryLimit) : limit_(memoryLimit) {}

HeldOutput::~HeldOutput() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// An unnamed file for scratch data: it disappears with its descriptor.
int openScratchFile(std::string* err) {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = std::string(dir) + "/.wp2d-held-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    *err = std::string("no temporary file in ") + dir + ": " +
           std::strerror(errno);
    return -1;
  }
  ::unlink(name.c_str());
  return fd;
}

bool writeAll(int fd, const char* data, size_t size, std::string* err) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = std::string("the temporary file failed: ") + std::strerror(errno);
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool HeldOutput::add(const char* data, size_t size, std::string* err) {
  if (fd_ < 0 && memory_.size() + size <= limit_) {
    memory_.append(data, size);
    size_ += size;
    return true;
  }
  if (fd_ < 0) {
    fd_ = openScratchFile(err);
    if (fd_ < 0) return false;
  }
  if (!writeAll(fd_, data, size, err)) return false;
  size_ += size;
  return true;
}

bool HeldOutput::replay(const ByteSink& sink, std::string* err) {
  constexpr size_t kBlock = size_t{1} << 20;
  for (size_t at = 0; at < memory_.size(); at += kBlock) {
    if (!sink(memory_.data() + at, std::min(kBlock, memory_.size() - at),
              err)) {
      return false;
    }
  }
  if (fd_ < 0) return true;
  std::unique_ptr<char[]> block(new char[kBlock]);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd_, block.get(), kBlock, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = std::string("the temporary file failed: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    if (!sink(block.get(), static_cast<size_t>(n), err)) return false;
    at += n;
  }
}

}  // namespace wp2d
