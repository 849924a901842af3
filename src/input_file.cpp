#include "input_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace wp2d {

InputStream::~InputStream() {
  // A read-only descriptor has delivered its bytes; a failing close loses
  // nothing.
  if (fd_ >= 0) ::close(fd_);
}

bool InputStream::open(const std::string& path, bool* notOpened,
                       std::string* err) {
  *notOpened = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *notOpened = true;
    *err = std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *err = std::strerror(errno);
    ::close(fd);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *notOpened = true;
    *err = std::strerror(EISDIR);
    ::close(fd);
    return false;
  }
  fd_ = fd;
  regular_ = S_ISREG(st.st_mode);
  size_ = regular_ ? static_cast<uint64_t>(st.st_size) : 0;
  remaining_ = size_;
  return true;
}

bool InputStream::read(char* buf, size_t size, size_t* got, std::string* err) {
  *got = 0;
  if (regular_) {
    if (remaining_ == 0) return true;
    if (size > remaining_) size = static_cast<size_t>(remaining_);
  }
  for (;;) {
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

bool InputStream::readAt(char* buf, size_t size, uint64_t offset, size_t* got,
                         std::string* err) const {
  *got = 0;
  if (offset >= size_) return true;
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
