#include "input_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "output_file.h"

namespace wp2d {
namespace {

// A mapped file that shrinks, or a disk that fails under a mapping, raises
// SIGBUS on the next access. There is nothing to recover: say so, drop any
// half-made output and leave with status 1.
void onSigbus(int) {
  static const char kMessage[] =
      "Error: the input file could not be read to its end (it shrank or a "
      "read failed while it was in use)\n";
  removePendingOutputFromSignal();
  ssize_t ignored = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  (void)ignored;
  _exit(1);
}

void installSigbusGuard() {
  static bool installed = false;
  if (installed) return;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onSigbus;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, nullptr);
  installed = true;
}

std::string errnoText(int code) { return std::strerror(code); }

// Reads fd to its end into a malloc'd buffer.
bool readAll(int fd, char** data, size_t* size, std::string* err) {
  size_t capacity = 1 << 16;
  size_t used = 0;
  char* buffer = static_cast<char*>(std::malloc(capacity));
  if (buffer == nullptr) {
    *err = "out of memory";
    return false;
  }
  for (;;) {
    if (used == capacity) {
      const size_t grown = capacity * 2;
      char* bigger = static_cast<char*>(std::realloc(buffer, grown));
      if (bigger == nullptr) {
        std::free(buffer);
        *err = "out of memory";
        return false;
      }
      if (grown >= (size_t{2} << 20)) {
        madvise(bigger, grown, MADV_HUGEPAGE);
      }
      buffer = bigger;
      capacity = grown;
    }
    const ssize_t n = ::read(fd, buffer + used, capacity - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errnoText(errno);
      std::free(buffer);
      return false;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  *data = buffer;
  *size = used;
  return true;
}

// Regular files up to this size are mapped; larger ones are read into
// memory that asks for huge pages. On virtual machines, faulting in a
// mapping's 4 KiB pages one by one costs more than copying the bytes.
constexpr size_t kMapUpTo = size_t{1} << 20;
constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

InputText::~InputText() { release(); }

bool InputText::readRegular(int fd, size_t expected, std::string* err) {
  // Room for the file in whole huge pages, at a huge-page boundary.
  const size_t room = (expected + kHugePage - 1) / kHugePage * kHugePage;
  void* region = mmap(nullptr, room + kHugePage, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) {
    *err = "out of memory";
    return false;
  }
  region_ = region;
  regionSize_ = room + kHugePage;
  const auto base = reinterpret_cast<uintptr_t>(region);
  char* const buffer = reinterpret_cast<char*>((base + kHugePage - 1) &
                                               ~uintptr_t{kHugePage - 1});
  madvise(buffer, room, MADV_HUGEPAGE);
  size_t used = 0;
  while (used < expected) {
    const ssize_t n = ::read(fd, buffer + used, expected - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errnoText(errno);
      return false;
    }
    if (n == 0) {
      // The file ended early: it shrank meanwhile, and the last line read
      // may be cut short.
      *err = "it shrank while it was read";
      return false;
    }
    used += static_cast<size_t>(n);
  }
  data_ = buffer;
  size_ = expected;
  return true;
}

InputText::InputText(InputText&& other) noexcept { *this = std::move(other); }

InputText& InputText::operator=(InputText&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, false);
    region_ = std::exchange(other.region_, nullptr);
    regionSize_ = std::exchange(other.regionSize_, 0);
    owned_ = std::exchange(other.owned_, nullptr);
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

void InputText::release() {
  if (mapped_) {
    munmap(const_cast<char*>(data_), size_);
  }
  if (region_ != nullptr) munmap(region_, regionSize_);
  std::free(owned_);
  region_ = nullptr;
  regionSize_ = 0;
  data_ = nullptr;
  owned_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

void InputText::assign(std::string_view text) {
  release();
  owned_ = static_cast<char*>(std::malloc(text.size() + 1));
  if (owned_ == nullptr) std::abort();
  std::memcpy(owned_, text.data(), text.size());
  data_ = owned_;
  size_ = text.size();
}

bool InputText::load(const std::string& path, bool* notOpened,
                     std::string* err) {
  release();
  *notOpened = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *notOpened = true;
    *err = errnoText(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *err = errnoText(errno);
    ::close(fd);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *notOpened = true;
    *err = errnoText(EISDIR);
    ::close(fd);
    return false;
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;

  bool ok = true;
  if (S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) > kMapUpTo) {
    ok = readRegular(fd, static_cast<size_t>(st.st_size), err);
  } else if (S_ISREG(st.st_mode) && st.st_size > 0) {
    const size_t size = static_cast<size_t>(st.st_size);
    installSigbusGuard();
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE,
                     fd, 0);
    if (map == MAP_FAILED) {
      // Some files cannot be mapped; read them instead.
      ok = readAll(fd, &owned_, &size_, err);
      data_ = owned_;
    } else {
      madvise(map, size, MADV_WILLNEED);
      data_ = static_cast<const char*>(map);
      size_ = size;
      mapped_ = true;
    }
  } else {
    ok = readAll(fd, &owned_, &size_, err);
    data_ = owned_;
  }
  // A read-only descriptor has delivered its bytes (or the mapping holds
  // them); a failing close loses nothing.
  ::close(fd);
  if (!ok) release();
  return ok;
}

bool InputText::detach(std::string* err) {
  if (!mapped_) return true;
  char* copy = static_cast<char*>(std::malloc(size_ == 0 ? 1 : size_));
  if (copy == nullptr) {
    *err = "out of memory";
    return false;
  }
  std::memcpy(copy, data_, size_);
  munmap(const_cast<char*>(data_), size_);
  mapped_ = false;
  owned_ = copy;
  data_ = copy;
  return true;
}

}  // namespace wp2d
