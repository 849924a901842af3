#include "output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace wp2d {
namespace {

// Path of a named temporary file not yet committed, for signal handlers.
char gPendingTemp[PATH_MAX + 1];
volatile sig_atomic_t gHavePendingTemp = 0;

unsigned gTempCounter = 0;

void onTerminatingSignal(int sig) {
  removePendingOutputFromSignal();
  // Back to the default action and raised again, so the process ends by the
  // signal as it would have; neither call can fail for these signals, and a
  // handler has no one to report to.
  (void)signal(sig, SIG_DFL);
  (void)raise(sig);
}

// Signals that end the process by default get a handler that first removes
// the named temporary file. A signal the caller chose to ignore (nohup's
// SIGHUP, a shell's SIGPIPE) stays ignored.
void installCleanupHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onTerminatingSignal;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
}

void setPendingTemp(const std::string& path) {
  if (path.size() > PATH_MAX) return;
  installCleanupHandlers();
  gHavePendingTemp = 0;
  std::memcpy(gPendingTemp, path.c_str(), path.size() + 1);
  gHavePendingTemp = 1;
}

void clearPendingTemp() { gHavePendingTemp = 0; }

std::string errnoText(int code) { return std::strerror(code); }

// The file that writing to `path` reaches: symbolic links in the last part
// are followed (also to a destination that does not exist yet), so that the
// destination is replaced and the link kept.
std::string followLinks(std::string path) {
  for (int hop = 0; hop < 40; ++hop) {
    struct stat lst;
    if (::lstat(path.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) break;
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) break;
    const std::string link(buffer, static_cast<size_t>(n));
    const size_t slash = path.find_last_of('/');
    if (link[0] == '/' || slash == std::string::npos) {
      path = link;
    } else {
      path.replace(slash + 1, std::string::npos, link);
    }
  }
  return path;
}

// Splits a path into its directory (as given, "." when none) and last part
// (outputs in path order).
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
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

// A name for a temporary file beside `base`, short enough for any file
// system that takes `base` itself.
std::string tempNameFor(const std::string& base) {
  std::string name(1, '.');
  name.append(base, 0, 200);
  name += ".wp2d-";
  name += std::to_string(getpid());
  name += '-';
  name += std::to_string(gTempCounter++);
  return name;
}

// Gives the file at `fd` the owner and group of `st` as far as this user
// may: the owner only a privileged user, the group a member of it. Where it
// may not, the file stays this user's, which is no reason to fail.
void keepOwner(int fd, const struct stat& st) {
  if (::fchown(fd, st.st_uid, st.st_gid) != 0 &&
      ::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
    // Neither: the file keeps this user and this user's group.
  }
}

// When `st` is the file behind standard output or standard error (as
// /dev/stdout names it), sets *fd to a duplicate of that descriptor (-1
// with errno set when that fails) and returns true: the output then goes where
// the shell sent that stream, in order with the stream's own lines, instead of
// replacing or truncating the file under the stream.
bool writeThroughStandardStream(const struct stat& st, int* fd) {
  for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat sst;
    if (::fstat(stream, &sst) == 0 && sst.st_dev == st.st_dev &&
        sst.st_ino == st.st_ino) {
      *fd = ::fcntl(stream, F_DUPFD_CLOEXEC, 3);
      return true;
    }
  }
  return false;
}

// O_TMPFILE is not known to the kernel, or not supported by the file system.
bool unnamedFilesUnsupported(int e) {
  return e == EOPNOTSUPP || e == EISDIR || e == EINVAL;
}

// The directory takes no new file from this user.
bool directoryRefusesNewFiles(int e) { return e == EACCES || e == EPERM; }

}  // namespace

void removePendingOutputFromSignal() {
  if (gHavePendingTemp) {
    unlink(gPendingTemp);
    gHavePendingTemp = 0;
  }
}

struct OutputFile::Impl {
  enum class Kind { kUnnamed, kNamed, kInPlace };

  int fd = -1;
  int dirFd = -1;  // the target's directory (O_PATH)
  Kind kind = Kind::kInPlace;
  bool regular = false;  // the target is (or becomes) a regular file
  bool targetExisted = false;
  std::string dir, base;      // the target, split
  std::string tempName;       // a name of ours in dirFd, removed on failure
  bool linkedTarget = false;  // a new target was created under its name
  bool done = false;

  // Creates the temporary file in dirFd; returns the errno of the failure,
  // or 0.
  int createTemp(mode_t mode);
  // Links the unnamed file as `name` in dirFd; false with errno set.
  bool linkAs(const std::string& name);
  void closeDir() {
    if (dirFd >= 0) ::close(dirFd);
    dirFd = -1;
  }
};

int OutputFile::Impl::createTemp(mode_t mode) {
  // Linking an unnamed file needs AT_EMPTY_PATH (privileged) or /proc.
  if (::access("/proc/self/fd", X_OK) == 0 || geteuid() == 0) {
    fd = ::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) {
      kind = Kind::kUnnamed;
      return 0;
    }
    if (!unnamedFilesUnsupported(errno)) return errno;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = tempNameFor(base);
    fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  mode);
    if (fd >= 0) {
      kind = Kind::kNamed;
      tempName = name;
      setPendingTemp(dir + "/" + tempName);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

bool OutputFile::Impl::linkAs(const std::string& name) {
  if (::linkat(fd, "", dirFd, name.c_str(), AT_EMPTY_PATH) == 0) return true;
  // Without the privilege AT_EMPTY_PATH needs, the kernel says ENOENT.
  if (errno != ENOENT && errno != EPERM) return false;
  const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, procPath.c_str(), dirFd, name.c_str(),
                  AT_SYMLINK_FOLLOW) == 0;
}

OutputFile::OutputFile() : impl_(std::make_unique<Impl>()) {}

OutputFile::~OutputFile() { abandon(); }

bool OutputFile::inPlace() const { return impl_->kind == Impl::Kind::kInPlace; }

bool OutputFile::open(const std::string& path, std::string* err) {
  Impl& m = *impl_;
  // Ignoring SIGXFSZ cannot fail; the previous action is not needed back.
  (void)signal(SIGXFSZ, SIG_IGN);
  if (path.empty()) {
    *err = errnoText(ENOENT);
    return false;
  }
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) {
    *err = errnoText(errno);
    return false;
  }
  if (exists && !S_ISDIR(st.st_mode) && writeThroughStandardStream(st, &m.fd)) {
    if (m.fd < 0) {
      *err = errnoText(errno);
      return false;
    }
    m.kind = Impl::Kind::kInPlace;
    m.regular = S_ISREG(st.st_mode);
    return true;
  }
  // The file to replace: the path itself, or where its links lead.
  std::string target = path;
  bool replaceable = !exists || S_ISREG(st.st_mode);
  struct stat lst;
  if (replaceable && ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    target = followLinks(path);
    struct stat rst;
    const bool found = ::stat(target.c_str(), &rst) == 0;
    const bool same =
        exists ? found && rst.st_dev == st.st_dev && rst.st_ino == st.st_ino
               : !found;
    if (!same) {
      // A link that the kernel resolves otherwise than its text says (such
      // as /proc/self/fd/N) is written through, in place.
      target = path;
      replaceable = false;
    }
  }
  splitPath(target, &m.dir, &m.base);
  if ((exists && S_ISDIR(st.st_mode)) || m.base.empty()) {
    *err = errnoText(EISDIR);
    return false;
  }
  m.targetExisted = exists;
  m.regular = !exists || S_ISREG(st.st_mode);

  if (replaceable) {
    // A file this user may not write is not replaced behind its back.
    if (exists &&
        ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
      *err = errnoText(errno);
      return false;
    }
    m.dirFd = ::open(m.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (m.dirFd < 0) {
      *err = errnoText(errno);
      return false;
    }
    // An existing target's copy stays private until it has its final mode.
    const int e = m.createTemp(exists ? 0600 : 0666);
    if (e == 0) {
      if (exists) {
        keepOwner(m.fd, st);
        if (::fchmod(m.fd, st.st_mode & 07777) != 0) {
          *err = errnoText(errno);
          abandon();
          return false;
        }
      }
      return true;
    }
    m.closeDir();
    if (!exists || !directoryRefusesNewFiles(e)) {
      *err = errnoText(e);
      return false;
    }
    // The directory takes no new file, but the file itself may be written.
  }

  m.kind = Impl::Kind::kInPlace;
  m.fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (m.fd < 0) {
    *err = errnoText(errno);
    return false;
  }
  return true;
}

bool OutputFile::write(const char* data, size_t size, std::string* err) {
  while (size > 0) {
    const ssize_t n = ::write(impl_->fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errnoText(errno);
      return false;
    }
    if (n == 0) {
      *err = "the file takes no more bytes";
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool OutputFile::commit(std::string* err) {
  Impl& m = *impl_;
  if (m.done || m.fd < 0) {
    *err = errnoText(EBADF);
    return false;
  }
  // A late write error (delayed allocation, a network file system) shows up
  // here at the latest. Devices and pipes have nothing to sync.
  if (m.regular && ::fdatasync(m.fd) != 0 && errno != EINVAL &&
      errno != EROFS) {
    *err = errnoText(errno);
    return false;
  }
  if (m.kind == Impl::Kind::kUnnamed) {
    // A new target is linked straight into place: a link never replaces,
    // so a file that appeared meanwhile is replaced by a rename instead.
    if (!m.targetExisted) {
      if (m.linkAs(m.base)) {
        m.linkedTarget = true;
      } else if (errno != EEXIST) {
        *err = errnoText(errno);
        return false;
      }
    }
    if (!m.linkedTarget) {
      for (int attempt = 0; m.tempName.empty(); ++attempt) {
        const std::string name = tempNameFor(m.base);
        if (m.linkAs(name)) {
          m.tempName = name;
          setPendingTemp(m.dir + "/" + m.tempName);
        } else if (errno != EEXIST || attempt == 99) {
          *err = errnoText(errno);
          return false;
        }
      }
    }
  }
  const int fd = m.fd;
  m.fd = -1;
  if (::close(fd) != 0) {
    *err = errnoText(errno);
    return false;
  }
  if (!m.tempName.empty()) {
    if (::renameat(m.dirFd, m.tempName.c_str(), m.dirFd, m.base.c_str()) != 0) {
      *err = errnoText(errno);
      return false;
    }
    clearPendingTemp();
    m.tempName.clear();
  }
  m.done = true;
  m.closeDir();
  return true;
}

void OutputFile::abandon() {
  Impl& m = *impl_;
  if (m.done) return;
  m.done = true;
  if (m.fd >= 0) ::close(m.fd);
  m.fd = -1;
  if (m.dirFd >= 0) {
    if (m.linkedTarget) ::unlinkat(m.dirFd, m.base.c_str(), 0);
    if (!m.tempName.empty()) ::unlinkat(m.dirFd, m.tempName.c_str(), 0);
  }
  clearPendingTemp();
  m.tempName.clear();
  m.closeDir();
}

}  // namespace wp2d
