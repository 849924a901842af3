#include "input_file.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

namespace wp2d {
namespace {

// The decompressed bytes in flight: blocks of 8 MiB, at most 4 of them.
// A block holds whole chunks of the reader (4 MiB), so most reads copy from
// one block; with blocks of 1 MiB (8 of them) M.gz took 7 % longer.
constexpr size_t kPipeBlockSize = size_t{8} << 20;
constexpr size_t kPipeBlocks = 4;

// The compressed bytes read ahead: pieces the size of the decoders' reads,
// which stay in the cache until they are decoded.
constexpr size_t kRawBlockSize = size_t{256} << 10;
constexpr size_t kRawBlocks = 8;

// A pipe is read a pipe buffer at a time (64 KiB, unless its writer made it
// larger), each read a wake-up of the writer and of the reader. 1 MiB, the
// most an unprivileged process may ask for where the system's limits are
// the usual ones, made `igzip -dc M.gz | weightedpicker2d -i -` a quarter
// faster. Where that is refused, the pipe stays as it was.
constexpr int kPipeBytes = 1 << 20;

void growPipe(int fd) {
  const int size = fcntl(fd, F_GETPIPE_SZ);
  if (size >= 0 && size < kPipeBytes) (void)fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
}

}  // namespace

// The thread uses both descriptors, so it must have ended before either is closed.
InputStream::~InputStream() {
  stop();
  if (wakeFd_ >= 0) ::close(wakeFd_);
  // A read-only descriptor has delivered its bytes; a failing close loses
  // nothing.
  if (ownsFd_ && fd_ >= 0) ::close(fd_);
}

bool InputStream::openFile(const std::string& path, bool* notOpened,
                           std::string* err) {
  *notOpened = false;
  const bool standardInput = path == "-";
  const int fd =
      standardInput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *notOpened = true;
    *err = std::strerror(errno);
    return false;
  }
  const auto giveUp = [&](int error) {
    *err = std::strerror(error);
    if (!standardInput) ::close(fd);
    return false;
  };
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // Standard input that is not open at all cannot be opened either.
    if (standardInput) *notOpened = true;
    return giveUp(errno);
  }
  if (S_ISDIR(st.st_mode)) {
    *notOpened = true;
    return giveUp(EISDIR);
  }
  fd_ = fd;
  ownsFd_ = !standardInput;
  regular_ = S_ISREG(st.st_mode);
  if (S_ISFIFO(st.st_mode)) growPipe(fd);
  if (!regular_) return true;

  // Standard input may stand anywhere in its file.
  off_t start = 0;
  if (standardInput) {
    start = lseek(fd, 0, SEEK_CUR);
    if (start < 0) start = 0;
  }
  size_ = st.st_size > start ? static_cast<uint64_t>(st.st_size - start) : 0;
  remaining_ = size_;
  start_ = start;
  return true;
}

bool InputStream::recogniseFormat(std::string* err) {
  if (!regular_) return true;
  const int fd = fd_;
  const off_t start = start_;
  char head[kCompressionMagicBytes];
  size_t got = 0;
  while (got < sizeof head && got < size_) {
    const ssize_t n = pread(fd, head + got, sizeof head - got,
                            start + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = std::strerror(errno);
      return false;
    }
    if (n == 0) break;  // it shrank: read() will say so
    got += static_cast<size_t>(n);
  }
  format_ = detectCompression(head, got);
  formatKnown_ = true;
  if (!compressionBuiltIn(format_)) {
    *err = missingSupportReason(format_);
    return false;
  }
  return true;
}

bool InputStream::read(char* buf, size_t size, size_t* got, std::string* err) {
  *got = 0;
  if (!started_) {
    started_ = true;
    // start() runs once. After a failure, later calls give the same reason and never reach the
    // pipe, which may have no thread filling it.
    if (!start(&startError_)) {
      *err = startError_;
      return false;
    }
  } else if (!startError_.empty()) {
    *err = startError_;
    return false;
  }
  if (!pipe_) return readRaw(buf, size, got, err);
  if (pipe_->read(buf, size, got, err)) return true;
  dataError_ = *err;
  return false;
}

void InputStream::checkDataAfterError(const std::string& fileName,
                                      std::string* errorLine) {
  if (!pipe_) return;
  constexpr size_t kPiece = size_t{1} << 20;
  const std::unique_ptr<char[]> scratch(new char[kPiece]);
  // The decoded bytes are dropped, so the caller cannot read on from where it stopped. With full
  // pieces of 1 MiB, the 32 MiB limit is reached after 32 rounds; sound data that ends earlier
  // leaves dataError_ empty.
  for (uint64_t checked = 0;
       dataError_.empty() && checked < kDamageCheckBytes;) {
    size_t got = 0;
    if (!pipe_->read(scratch.get(), kPiece, &got, &dataError_)) break;
    if (got == 0) break;
    checked += got;
  }
  if (!dataError_.empty()) {
    *errorLine =
        "Error: reading the input file " + fileName + " failed: " + dataError_;
  }
}

bool InputStream::start(std::string* err) {
  if (!formatKnown_) {
    // Read the head now, waiting for it as a plain read would wait.
    while (headSize_ < sizeof head_) {
      const ssize_t n =
          ::read(fd_, head_ + headSize_, sizeof head_ - headSize_);
      if (n < 0) {
        if (errno == EINTR) continue;
        *err = std::strerror(errno);
        return false;
      }
      if (n == 0) break;
      headSize_ += static_cast<size_t>(n);
    }
    format_ = detectCompression(head_, headSize_);
    formatKnown_ = true;
    if (!compressionBuiltIn(format_)) {
      *err = missingSupportReason(format_);
      return false;
    }
  }
  if (format_ == Compression::kNone) return true;

  pipe_ = std::make_unique<BytePipe>(kPipeBlockSize, kPipeBlocks);
  if (!regular_) {
    // A read of a pipe or a terminal can wait for ever; this lets stop()
    // end that wait.
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ < 0) {
      *err = std::strerror(errno);
      return false;
    }
  }
  // The compressed bytes are read ahead on a thread of their own: the
  // whole run waits for the decoding thread, which then spends no time
  // copying them out of the page cache or a pipe (a tenth of its time on
  // gzip). Without that thread, the decoding thread reads them itself.
  rawPipe_ = std::make_unique<BytePipe>(kRawBlockSize, kRawBlocks);
  try {
    rawReader_ = std::thread([this] { readAhead(); });
  } catch (const std::system_error&) {
    rawPipe_.reset();
  }
  try {
    decoder_ = std::thread([this] { decode(); });
  } catch (const std::system_error& e) {
    *err =
        std::string("no thread could be started to decompress it: ") + e.what();
    return false;
  }
  return true;
}

void InputStream::decode() {
  std::string reason;
  bool ok = false;
  try {
    const PlainRoomFn room = [this](size_t* n) { return pipe_->acquire(n); };
    const PlainFilledFn filled = [this](size_t n) { pipe_->push(n); };
    if (rawPipe_) {
      const InputReadyFn ready = [this] {
        return regular_ || rawPipe_->ready();
      };
      ok = decompressPieces(
          format_,
          [this](const unsigned char** data, size_t* size, std::string* e) {
            const char* bytes = nullptr;
            if (!rawPipe_->next(&bytes, size, e)) return false;
            *data = reinterpret_cast<const unsigned char*>(bytes);
            return true;
          },
          room, filled, &reason, ready);
    } else {
      const InputReadyFn ready = [this] {
        return regular_ || headTaken_ < headSize_ || readable();
      };
      ok = decompress(
          format_,
          [this](char* b, size_t n, size_t* g, std::string* e) {
            return readRaw(b, n, g, e);
          },
          room, filled, &reason, ready);
    }
  } catch (const std::bad_alloc&) {
    reason = "out of memory while decompressing the " +
             std::string(compressionName(format_)) + " data";
  }
  if (rawPipe_) rawPipe_->close();  // read no further ahead
  pipe_->finish(ok, std::move(reason));
}

void InputStream::readAhead() {
  for (;;) {
    size_t room = 0;
    char* block = nullptr;
    try {
      block = rawPipe_->acquire(&room);
    } catch (const std::bad_alloc&) {
      rawPipe_->finish(false, "out of memory while reading it");
      return;
    }
    if (block == nullptr) {
      rawPipe_->finish(false, "the run stopped reading it");
      return;
    }
    size_t got = 0;
    std::string reason;
    if (!readRaw(block, room, &got, &reason)) {
      rawPipe_->push(0);
      rawPipe_->finish(false, std::move(reason));
      return;
    }
    rawPipe_->push(got);
    if (got == 0) {
      rawPipe_->finish(true, "");
      return;
    }
  }
}

bool InputStream::readable() const {
  pollfd fd = {fd_, POLLIN, 0};
  // A closed or failed descriptor counts as readable too, because read() then returns at once with
  // the end or the error.
  return poll(&fd, 1, 0) != 0;
}

bool InputStream::waitReadable(std::string* err) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return true;  // let read() wait and tell
    }
    // The wake-up is looked at first, so a stop wins even when input has arrived as well.
    if (fds[1].revents != 0) {
      *err = "the run stopped reading it";
      return false;
    }
    return true;
  }
}

bool InputStream::readRaw(char* buf, size_t size, size_t* got,
                          std::string* err) {
  *got = 0;
  if (headTaken_ < headSize_) {
    const size_t n = std::min(size, headSize_ - headTaken_);
    std::memcpy(buf, head_ + headTaken_, n);
    headTaken_ += n;
    *got = n;
    return true;
  }
  if (regular_) {
    if (remaining_ == 0) return true;
    if (size > remaining_) size = static_cast<size_t>(remaining_);
  }
  for (;;) {
    // wakeFd_ is set only for compressed input that is not a regular file; other input goes
    // straight to read().
    if (wakeFd_ >= 0 && !waitReadable(err)) return false;
    const ssize_t n = ::read(fd_, buf, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = std::strerror(errno);
      return false;
    }
    if (n == 0 && regular_ && size > 0) {
      *err = "it shrank while it was read";
      return false;
    }
    *got = static_cast<size_t>(n);
    if (regular_) remaining_ -= *got;
    return true;
  }
}

void InputStream::stop() {
  if (pipe_) pipe_->close();
  if (rawPipe_) rawPipe_->close();
  if (wakeFd_ >= 0) eventfd_write(wakeFd_, 1);
  if (decoder_.joinable()) decoder_.join();
  if (rawReader_.joinable()) rawReader_.join();
}

bool InputStream::readAt(char* buf, size_t size, uint64_t offset, size_t* got,
                         std::string* err) const {
  *got = 0;
  if (offset >= size_) return true;
  // Written as a subtraction because offset + size could overflow; with size_ 100 and offset 90, a
  // request for 64 becomes 10.
  if (size > size_ - offset) size = static_cast<size_t>(size_ - offset);
  for (;;) {
    const ssize_t n = ::pread(fd_, buf, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = std::strerror(errno);
      return false;
    }
    if (n == 0 && size > 0) {
      *err = "it shrank while it was read";
      return false;
    }
    *got = static_cast<size_t>(n);
    return true;
  }
}

}  // namespace wp2d
