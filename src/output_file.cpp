#include "output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "input_file.h"

namespace wp2d {
namespace {

// Path of a named temporary file not yet committed, for signal handlers.
char gPendingTemp[PATH_MAX + 1];
volatile sig_atomic_t gHavePendingTemp = 0;

void onTerminatingSignal(int sig) {
  removePendingOutputFromSignal();
  signal(sig, SIG_DFL);
  raise(sig);
}

void setPendingTemp(const std::string& path) {
  if (path.size() > PATH_MAX) return;
  std::memcpy(gPendingTemp, path.c_str(), path.size() + 1);
  gHavePendingTemp = 1;
  static bool installed = false;
  if (!installed) {
    installed = true;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) {
      struct sigaction action;
      std::memset(&action, 0, sizeof action);
      action.sa_handler = onTerminatingSignal;
      sigemptyset(&action.sa_mask);
      sigaction(sig, &action, nullptr);
    }
  }
}

void clearPendingTemp() { gHavePendingTemp = 0; }

std::string errnoText() { return std::strerror(errno); }

bool writeAll(int fd, const char* data, size_t size, std::string* err) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errnoText();
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Splits a path into its directory (as given, "." when none) and last part.
void splitPath(const std::string& path, std::string* dir, std::string* base) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    dir->assign(1, '.');
    *base = path;
  } else {
    *dir = path.substr(0, slash == 0 ? 1 : slash);
    *base = path.substr(slash + 1);
  }
}

bool isMissingDirectoryOrNotPermitted(int e) {
  return e == EACCES || e == EPERM || e == EROFS;
}

unsigned gTempCounter = 0;

}  // namespace

void removePendingOutputFromSignal() {
  if (gHavePendingTemp) {
    unlink(gPendingTemp);
    gHavePendingTemp = 0;
  }
}

struct OutputFile::Impl {
  int fd = -1;
  int dirFd = -1;
  bool inPlace = false;
  bool unnamed = false;        // O_TMPFILE: no name until commit
  std::string target;          // final path (symlinks resolved)
  std::string dir, base;       // target split
  std::string tempName;        // named temporary file (relative to dirFd)
  bool targetExisted = false;
  bool committed = false;

  void closeAll() {
    if (fd >= 0) ::close(fd);
    if (dirFd >= 0) ::close(dirFd);
    fd = dirFd = -1;
  }
};

OutputFile::OutputFile() : impl_(std::make_unique<Impl>()) {}

OutputFile::~OutputFile() { abandon(); }

bool OutputFile::inPlace() const { return impl_->inPlace; }

bool OutputFile::open(const std::string& path, InputText* input,
                      std::string* err) {
  Impl& m = *impl_;
  m.target = path;

  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    *err = std::strerror(EISDIR);
    return false;
  }
  if (exists) {
    // Replace the file a symbolic link points to, not the link.
    struct stat lst;
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      if (char* real = ::realpath(path.c_str(), nullptr)) {
        m.target = real;
        std::free(real);
      }
    }
  }
  m.targetExisted = exists;
  splitPath(m.target, &m.dir, &m.base);

  const bool regularOrNew = !exists || S_ISREG(st.st_mode);
  if (regularOrNew && !m.base.empty()) {
    m.dirFd = ::open(m.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m.dirFd < 0) {
      *err = errnoText();
      return false;
    }
    const mode_t mode = exists ? (st.st_mode & 07777) : 0666;
    m.fd = ::openat(m.dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (m.fd >= 0) {
      m.unnamed = true;
    } else {
      const int tmpErr = errno;
      // No O_TMPFILE here: a named temporary file beside the target.
      if (!isMissingDirectoryOrNotPermitted(tmpErr)) {
        for (int attempt = 0; attempt < 100 && m.fd < 0; ++attempt) {
          m.tempName = "." + m.base + ".wp2d-" + std::to_string(getpid()) +
                       "-" + std::to_string(gTempCounter++);
          m.fd = ::openat(m.dirFd, m.tempName.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
          if (m.fd < 0 && errno != EEXIST) break;
        }
        if (m.fd >= 0) setPendingTemp(m.dir + "/" + m.tempName);
      }
      if (m.fd < 0) m.tempName.clear();
    }
    if (m.fd >= 0) {
      if (exists) ::fchmod(m.fd, mode);
      return true;
    }
    ::close(m.dirFd);
    m.dirFd = -1;
  }

  // In place: a device, a FIFO, or a directory that takes no new files.
  if (exists && input != nullptr && input->mapped() &&
      st.st_dev == input->device() && st.st_ino == input->inode()) {
    if (!input->detach(err)) return false;
  }
  m.inPlace = true;
  m.fd = ::open(m.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                0666);
  if (m.fd < 0) {
    *err = errnoText();
    return false;
  }
  return true;
}

bool OutputFile::write(const char* data, size_t size, std::string* err) {
  return writeAll(impl_->fd, data, size, err);
}

bool OutputFile::commit(std::string* err) {
  Impl& m = *impl_;
  if (!m.inPlace) {
    if (::fdatasync(m.fd) != 0 && errno != EINVAL && errno != EROFS) {
      *err = errnoText();
      return false;
    }
  }
  if (m.unnamed) {
    // Give the unnamed file a name: straight to the target when there was
    // none (link never replaces), else a temporary name renamed over it.
    std::string procPath = "/proc/self/fd/" + std::to_string(m.fd);
    auto linkTo = [&](const std::string& name) {
      if (::linkat(m.fd, "", m.dirFd, name.c_str(), AT_EMPTY_PATH) == 0) {
        return true;
      }
      return ::linkat(AT_FDCWD, procPath.c_str(), m.dirFd, name.c_str(),
                      AT_SYMLINK_FOLLOW) == 0;
    };
    if (!m.targetExisted && linkTo(m.base)) {
      m.committed = true;
    } else {
      for (int attempt = 0; attempt < 100; ++attempt) {
        m.tempName = "." + m.base + ".wp2d-" + std::to_string(getpid()) +
                     "-" + std::to_string(gTempCounter++);
        if (linkTo(m.tempName)) break;
        if (errno != EEXIST) {
          *err = errnoText();
          m.tempName.clear();
          return false;
        }
        m.tempName.clear();
      }
      if (m.tempName.empty()) {
        *err = std::strerror(EEXIST);
        return false;
      }
      setPendingTemp(m.dir + "/" + m.tempName);
    }
  }
  if (::close(m.fd) != 0) {
    m.fd = -1;
    *err = errnoText();
    return false;
  }
  m.fd = -1;
  if (!m.inPlace && !m.committed) {
    if (::renameat(m.dirFd, m.tempName.c_str(), m.dirFd, m.base.c_str()) !=
        0) {
      *err = errnoText();
      return false;
    }
    clearPendingTemp();
    m.tempName.clear();
  }
  m.committed = true;
  m.closeAll();
  return true;
}

void OutputFile::abandon() {
  Impl& m = *impl_;
  if (m.committed) return;
  if (m.fd >= 0) ::close(m.fd);
  m.fd = -1;
  if (!m.tempName.empty() && m.dirFd >= 0) {
    ::unlinkat(m.dirFd, m.tempName.c_str(), 0);
    m.tempName.clear();
    clearPendingTemp();
  }
  m.closeAll();
  m.committed = true;  // nothing left to drop
}

}  // namespace wp2d
