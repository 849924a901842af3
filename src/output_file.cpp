#include "output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

namespace wp2d {
namespace {

// The named temporary file not yet committed, for the signal handlers: its
// directory and its name there. The flag is set after the name and cleared
// (taken) before it changes, so a handler on any thread finds either no name
// or a whole one, and only one handler removes it.
std::atomic<bool> gHavePendingTemp{false};
std::atomic<int> gPendingDirFd{-1};
char gPendingName[NAME_MAX + 1];
static_assert(std::atomic<bool>::is_always_lock_free &&
                  std::atomic<int>::is_always_lock_free,
              "signal handlers read these");

unsigned gTempCounter = 0;

// Whether a SIGXFSZ is the kernel's answer to a write of this process that
// passed the file size limit. The kernel sends it in the process's own name
// (SI_USER with the process's pid, or no pid when it could not keep the
// details); any other sender (kill, raise) names itself or uses SI_TKILL.
bool fromFileSizeLimit(const siginfo_t* info) {
  return info != nullptr && info->si_code == SI_USER &&
         (info->si_pid == getpid() || info->si_pid == 0);
}

void onFatalSignal(int sig, siginfo_t* info, void* /*context*/) {
  // The write that passed the limit fails with EFBIG, and the run reports
  // that failure: the signal itself is let go.
  if (sig == SIGXFSZ && fromFileSizeLimit(info)) return;
  removePendingOutputFromSignal();
  // Back to the default action and raised again: the signal stays blocked
  // until this handler returns, then ends the process as it would have (the
  // exit status shows it). Neither call can fail for these signals, and a
  // handler has no one to report to.
  (void)signal(sig, SIG_DFL);
  (void)raise(sig);
}

// Every signal whose default action ends the process and that a handler can
// catch, except the ones a fault in the program itself raises (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS): after such a crash
// nothing more is run. SIGRTMIN to SIGRTMAX come on top.
constexpr int kFatalSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,  SIGVTALRM,
    SIGPROF, SIGXCPU, SIGXFSZ, SIGPIPE, SIGIO,   SIGPWR,  SIGSTKFLT};

// Gives every fatal signal a handler that first removes the named temporary
// file. A signal the caller chose to ignore (nohup's SIGHUP, a shell's
// SIGPIPE) stays ignored, and a handler someone else set stays in place.
// While a handler runs, the other fatal signals wait.
void installCleanupHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = onFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  const auto each = [](auto&& f) {
    for (const int sig : kFatalSignals) f(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) f(sig);
  };
  each([&action](int sig) { sigaddset(&action.sa_mask, sig); });
  each([&action](int sig) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 ||
        (old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) {
      return;
    }
    (void)sigaction(sig, &action, nullptr);
  });
}

// `name` in the directory `dirFd` is a temporary file of ours until
// clearPendingTemp().
void setPendingTemp(int dirFd, const std::string& name) {
  gHavePendingTemp.store(false);
  if (name.size() > NAME_MAX) return;  // tempNameFor() keeps it shorter
  std::memcpy(gPendingName, name.c_str(), name.size() + 1);
  gPendingDirFd.store(dirFd);
  gHavePendingTemp.store(true);
}

void clearPendingTemp() { gHavePendingTemp.store(false); }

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
// system that takes `base` itself; `tag` (short) follows "wp2d-" when given.
std::string tempNameFor(const std::string& base, const std::string& tag) {
  std::string name(1, '.');
  name.append(base, 0, 200);
  name += ".wp2d-";
  if (!tag.empty()) {
    name += tag;
    name += '-';
  }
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

// Whether this process may remove or replace other users' files in a sticky
// directory (CAP_FOWNER).
bool mayOverrideStickyBit() {
  __user_cap_header_struct header;
  std::memset(&header, 0, sizeof header);
  header.version = _LINUX_CAPABILITY_VERSION_3;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
  std::memset(data, 0, sizeof data);
  if (::syscall(SYS_capget, &header, data) != 0) return geteuid() == 0;
  return (data[CAP_FOWNER / 32].effective & (1u << (CAP_FOWNER % 32))) != 0;
}

// Owner, mode and those attributes that the file system reports as set.
struct FileFacts {
  uid_t uid = 0;
  mode_t mode = 0;
  uint64_t attributes = 0;
};

bool factsOf(const std::string& path, FileFacts* facts) {
  struct statx sx;
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT,
              STATX_MODE | STATX_UID, &sx) != 0) {
    return false;
  }
  facts->uid = sx.stx_uid;
  facts->mode = sx.stx_mode;
  facts->attributes = sx.stx_attributes & sx.stx_attributes_mask;
  return true;
}

// How an existing regular target can take the new content.
enum class Replacement {
  kRename,   // a temporary file renamed over it
  kInPlace,  // the rename would be refused, but the file may be written
  kRefused,  // neither: a plain open for writing would fail too (EPERM)
};

// Decides, before any work, whether a rename in `dir` over the existing
// regular file `target` would be refused although this user may write the
// file: in a sticky directory only the file's owner, the directory's owner
// or a privileged process may replace a file; an append-only directory
// keeps its entries; a file mounted over another cannot be renamed over
// (EBUSY). An append-only or immutable file cannot be written either way.
// Anything else that refuses a rename (a security module, a file that
// changes meanwhile) shows up only when commit() renames.
Replacement replacementFor(const std::string& target, const std::string& dir) {
  FileFacts file, parent;
  if (!factsOf(target, &file)) return Replacement::kRename;
  if ((file.attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0) {
    return Replacement::kRefused;
  }
  if ((file.attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
    return Replacement::kInPlace;
  }
  if (!factsOf(dir, &parent)) return Replacement::kRename;
  if ((parent.attributes & STATX_ATTR_APPEND) != 0) {
    return Replacement::kInPlace;
  }
  const uid_t me = geteuid();
  if ((parent.mode & S_ISVTX) != 0 && file.uid != me && parent.uid != me &&
      !mayOverrideStickyBit()) {
    return Replacement::kInPlace;
  }
  return Replacement::kRename;
}

}  // namespace

void removePendingOutputFromSignal() {
  if (gHavePendingTemp.exchange(false)) {
    (void)unlinkat(gPendingDirFd.load(), gPendingName, 0);
  }
}

struct OutputFile::Impl {
  enum class Kind { kUnnamed, kNamed, kInPlace };

  int fd = -1;
  int dirFd = -1;  // the target's directory (O_PATH)
  Kind kind = Kind::kInPlace;
  bool regular = false;  // the target is (or becomes) a regular file
  bool targetExisted = false;
  dev_t targetDev = 0;  // the existing target's identity, from open()
  ino_t targetIno = 0;
  std::string dir, base;         // the target, split
  std::string tempName;          // a name of ours in dirFd, removed on failure
  std::string sharedTag;         // shareTemporaryFile()'s tag
  bool linkedTarget = false;     // a new target was created under its name
  bool truncatePending = false;  // in place: emptied when writing starts
  bool done = false;
  // Bytes written, and how many of them the disk has been asked to take.
  uint64_t written = 0;
  uint64_t flushed = 0;
  // Drops the cached pages of the file the rename will replace.
  std::thread dropping;
  std::atomic<bool> stopDropping{false};

  // Creates the temporary file in dirFd; returns the errno of the failure,
  // or 0.
  int createTemp(mode_t mode);
  // Links the unnamed file as `name` in dirFd; false with errno set.
  bool linkAs(const std::string& name);
  // Empties an in-place target before its first byte; false with *err.
  bool startWriting(std::string* err);
  // Has the disk start taking what was written of a regular file, a few
  // megabytes at a time, while the run goes on: the sync at the end then
  // waits for little. Failures show up at that sync.
  void startWriteback() {
    constexpr uint64_t kStep = uint64_t{8} << 20;
    if (!regular || written - flushed < kStep) return;
    (void)::sync_file_range(fd, static_cast<off_t>(flushed),
                            static_cast<off_t>(written - flushed),
                            SYNC_FILE_RANGE_WRITE);
    flushed = written;
  }
  void closeDir() {
    if (dirFd >= 0) ::close(dirFd);
    dirFd = -1;
  }
  // Drops the cached pages of old[0, size), a step at a time until done or
  // told to stop, and closes old.
  void dropPages(int old, off_t size) {
    constexpr off_t kStep = off_t{32} << 20;
    for (off_t at = 0;
         at < size && !stopDropping.load(std::memory_order_relaxed);
         at += kStep) {
      (void)::posix_fadvise(old, at, std::min(kStep, size - at),
                            POSIX_FADV_DONTNEED);
    }
    ::close(old);
  }
  // Waits for the dropping to end, stopping it first unless `finish`.
  void joinDropping(bool finish) {
    if (!dropping.joinable()) return;
    if (!finish) stopDropping.store(true, std::memory_order_relaxed);
    dropping.join();
  }
};

int OutputFile::Impl::createTemp(mode_t mode) {
  // Linking an unnamed file needs AT_EMPTY_PATH (privileged) or /proc.
  if (sharedTag.empty() &&
      (::access("/proc/self/fd", X_OK) == 0 || geteuid() == 0)) {
    fd = ::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) {
      kind = Kind::kUnnamed;
      return 0;
    }
    if (!unnamedFilesUnsupported(errno)) return errno;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = tempNameFor(base, sharedTag);
    fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  mode);
    if (fd >= 0) {
      kind = Kind::kNamed;
      tempName = name;
      setPendingTemp(dirFd, tempName);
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

bool OutputFile::Impl::startWriting(std::string* err) {
  if (!truncatePending) return true;
  if (::ftruncate(fd, 0) != 0) {
    *err = errnoText(errno);
    return false;
  }
  truncatePending = false;
  return true;
}

OutputFile::OutputFile() : impl_(std::make_unique<Impl>()) {}

OutputFile::~OutputFile() { abandon(); }

bool OutputFile::inPlace() const { return impl_->kind == Impl::Kind::kInPlace; }

void OutputFile::shareTemporaryFile(const std::string& tag) {
  impl_->sharedTag = tag;
}

std::string OutputFile::temporaryPath() const {
  const Impl& m = *impl_;
  if (m.done || m.tempName.empty()) return std::string();
  return m.dir + (m.dir.back() == '/' ? "" : "/") + m.tempName;
}

void installOutputSignalHandlers() { installCleanupHandlers(); }

bool OutputFile::open(const std::string& path, std::string* err) {
  Impl& m = *impl_;
  installCleanupHandlers();
  if (path.empty()) {
    *err = errnoText(ENOENT);
    return false;
  }
  struct stat st;
  if (path == "-") {
    // Standard output, wherever the shell sent it: written through, like
    // /dev/stdout.
    if (::fstat(STDOUT_FILENO, &st) != 0) {
      *err = errnoText(errno);
      return false;
    }
    m.fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (m.fd < 0) {
      *err = errnoText(errno);
      return false;
    }
    m.kind = Impl::Kind::kInPlace;
    m.regular = S_ISREG(st.st_mode);
    return true;
  }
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
  if (exists) {
    m.targetDev = st.st_dev;
    m.targetIno = st.st_ino;
  }
  m.regular = !exists || S_ISREG(st.st_mode);

  if (replaceable && exists) {
    // A file this user may not write is not replaced behind its back.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
      *err = errnoText(errno);
      return false;
    }
    switch (replacementFor(target, m.dir)) {
      case Replacement::kRename:
        break;
      case Replacement::kInPlace:
        replaceable = false;
        break;
      case Replacement::kRefused:
        *err = errnoText(EPERM);
        return false;
    }
  }
  if (replaceable) {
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

  // Not truncated yet: should the run fail before it writes, the file keeps
  // its content. No O_CREAT for a file that exists, so that a sticky
  // directory's protection of other users' files (fs.protected_regular)
  // does not refuse what a plain write may do.
  m.kind = Impl::Kind::kInPlace;
  m.fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | (exists ? 0 : O_CREAT),
                0666);
  if (m.fd < 0) {
    *err = errnoText(errno);
    return false;
  }
  m.truncatePending = m.regular;
  return true;
}

bool OutputFile::write(const char* data, size_t size, std::string* err) {
  if (!impl_->startWriting(err)) return false;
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
    impl_->written += static_cast<uint64_t>(n);
  }
  impl_->startWriteback();
  return true;
}

bool OutputFile::commit(std::string* err) {
  Impl& m = *impl_;
  if (m.done || m.fd < 0) {
    *err = errnoText(EBADF);
    return false;
  }
  if (!m.startWriting(err)) return false;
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
        const std::string name = tempNameFor(m.base, m.sharedTag);
        if (m.linkAs(name)) {
          m.tempName = name;
          setPendingTemp(m.dirFd, m.tempName);
        } else if (errno != EEXIST || attempt == 99) {
          *err = errnoText(errno);
          return false;
        }
      }
    }
  }
  m.joinDropping(true);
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

void OutputFile::dropReplacedPages(int inputFd) {
  Impl& m = *impl_;
  if (m.kind == Impl::Kind::kInPlace || !m.targetExisted || m.done ||
      m.dropping.joinable()) {
    return;
  }
  const auto isTarget = [&m](const struct stat& s) {
    return S_ISREG(s.st_mode) && s.st_dev == m.targetDev &&
           s.st_ino == m.targetIno;
  };
  struct stat st;
  if (inputFd >= 0 && ::fstat(inputFd, &st) == 0 && isTarget(st)) return;
  // Not blocking: should a FIFO have taken the file's place meanwhile, the
  // open returns at once, and the check below passes it over.
  const int old = ::openat(m.dirFd, m.base.c_str(),
                           O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (old < 0) return;
  if (::fstat(old, &st) != 0 || !isTarget(st)) {
    ::close(old);
    return;
  }
  // A small file's pages are dropped at once; a large one's take a
  // thread's time (a gigabyte, some 0.1 s).
  constexpr off_t kOnAThreadFrom = off_t{16} << 20;
  const off_t size = st.st_size;
  if (size >= kOnAThreadFrom) {
    try {
      m.dropping = std::thread([&m, old, size] { m.dropPages(old, size); });
      return;
    } catch (const std::system_error&) {
      // no thread to spare: dropped here
    }
  }
  m.dropPages(old, size);
}

void OutputFile::abandon() {
  Impl& m = *impl_;
  m.joinDropping(false);
  if (m.done) return;
  m.done = true;
  clearPendingTemp();
  if (m.fd >= 0) ::close(m.fd);
  m.fd = -1;
  if (m.dirFd >= 0) {
    if (m.linkedTarget) ::unlinkat(m.dirFd, m.base.c_str(), 0);
    if (!m.tempName.empty()) ::unlinkat(m.dirFd, m.tempName.c_str(), 0);
  }
  m.tempName.clear();
  m.closeDir();
}

}  // namespace wp2d
