// A test-only LD_PRELOAD library that makes chosen I/O calls of the program
// fail, counts the calls it sees, and can kill the process at a chosen call.
//
// Calls are sorted into kinds:
//   open   open, open64, openat, openat64 (and their _FORTIFY_SOURCE forms)
//   read   read, pread, pread64 (and their _FORTIFY_SOURCE forms)
//                                          on a tracked descriptor
//   write  write, pwrite(64), pwritev(64) on a tracked descriptor
//   close  close                          on a tracked descriptor
//   rename rename, renameat, renameat2
//   link   link, linkat
//   sync   fsync, fdatasync               on a tracked descriptor
//   mmap   mmap, mmap64 of a file         on a tracked descriptor
// A descriptor is tracked from the open call above that returned it until
// its close, so the dynamic loader, the sanitizer runtime (both use raw
// system calls) and the inherited standard streams are never counted.
//
// Environment:
//   WP2D_FI_KIND=<kind>  WP2D_FI_NTH=<n>   act on the n-th call (1-based) of
//                                          that kind
//   WP2D_FI_ERRNO=EIO|ENOSPC               the error a failing call returns
//   WP2D_FI_ACTION=
//     fail      (default) the call fails with WP2D_FI_ERRNO and does
//               nothing, except that a failing close still closes (as a
//               failing close does on Linux)
//     kill      raise SIGKILL instead of making the call
//     term      raise SIGTERM, then make the call if the process lives on
//     bus       raise SIGBUS (as a mapped file that shrank would), then make
//               the call if the process lives on
//     signal    raise WP2D_FI_SIGNAL (a number), then make the call if the
//               process lives on; with WP2D_FI_SIGNAL_THREAD=1 the signal is
//               raised on a new thread, which the calling thread waits for
//     truncate  make the call, then truncate the descriptor's file (or
//               WP2D_FI_TARGET) to 0 bytes
//     unlink    make the call, then remove the descriptor's file (or
//               WP2D_FI_TARGET)
//     short     (write) make the call with half its bytes (at least one):
//               a short write, as a full disk or a signal gives
//   WP2D_FI_TARGET=<path>   the file that truncate and unlink act on;
//                           needed for calls without an open descriptor
//   WP2D_FI_NO_TMPFILE=1    O_TMPFILE opens fail with EOPNOTSUPP, as on a
//                           file system without unnamed files
//   WP2D_FI_NO_MMAP=1       mapping a tracked descriptor fails with ENODEV
//   WP2D_FI_NO_NEW_FILES=1  opens that would create a file fail with EACCES,
//                           as in a directory this user may not write (also
//                           for root, whom permission bits do not stop)
//   WP2D_FI_RANK=<n>        in a run of several processes (MPI), only the
//                           process of that rank (OMPI_COMM_WORLD_RANK,
//                           PMIX_RANK or PMI_RANK) acts; every process counts
//   WP2D_FI_PATH=<pattern>  only opens of a path that matches <pattern>
//                           (fnmatch; * matches slashes too) are counted
//                           and tracked, so that the files of other
//                           libraries in the process (MPI's) are left alone
//   WP2D_FI_AT=<offset>     reads at an offset (pread) are counted only when
//                           they take the byte at <offset> of the file, and
//                           reads without one are not counted, so that
//                           WP2D_FI_NTH=1 fails the first read of that byte
//                           whichever thread makes it
//   WP2D_FI_DELAY_MS=<n>    the call acted upon first waits n milliseconds
//                           (a slow disk), while the process's other threads
//                           go on
//   WP2D_FI_REPORT=<path>   at exit, write one line "<kind> <count>" per
//                           kind, and "hit <kind> <n> <access>" for the call
//                           acted upon, where <access> is ro, wo, rw or dir
//                           (a directory or O_PATH descriptor), or "-" for
//                           calls without a descriptor
// Simulated refusals (NO_*) are not counted.
//
// Not instrumented by a sanitizer: under an AddressSanitizer build the
// runtime is preloaded ahead of this library, so that the chain is
// program -> sanitizer interceptor -> this library -> libc.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace {

enum Kind {
  kOpen,
  kRead,
  kWrite,
  kClose,
  kRename,
  kLink,
  kSync,
  kMmap,
  kKinds
};
const char* const kKindNames[kKinds] = {"open",   "read", "write", "close",
                                        "rename", "link", "sync",  "mmap"};

enum class Action {
  kFail,
  kKill,
  kTerm,
  kBus,
  kSignal,
  kTruncate,
  kUnlink,
  kShort
};
enum class Verdict { kPass, kFail, kAfter };

struct Config {
  int kind = -1;
  long nth = 0;
  int err = EIO;
  Action action = Action::kFail;
  int signal = 0;
  bool signalThread = false;
  bool noTmpfile = false;
  bool noMmap = false;
  bool noNewFiles = false;
  const char* report = nullptr;
  const char* target = nullptr;
  long rank = -1;              // act only in this MPI rank
  const char* path = nullptr;  // count and track only opens of such paths
  long long at = -1;           // count only reads that take this byte
  long delayMs = 0;            // the call acted upon waits this long first
};

bool gLoaded = false;
Config gConfig;
long gMyRank = -1;      // this process's MPI rank, if it has one
bool gShorten = false;  // the write being made writes half its bytes

// The bytes a write of `size` makes: half of them after a "short" hit.
size_t writeSize(size_t size) {
  if (!gShorten) return size;
  gShorten = false;
  return size > 1 ? size / 2 : size;
}
long gCounts[kKinds];
char gHit[128];

// Per descriptor: bit 0 tracked, bit 1 directory or O_PATH, bits 2-3 the
// access mode.
constexpr int kMaxFd = 4096;
unsigned char gFd[kMaxFd];

// The next definition of each call, resolved on first use.
using OpenatFn = int (*)(int, const char*, int, ...);
using ReadFn = ssize_t (*)(int, void*, size_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using CloseFn = int (*)(int);
using SyncFn = int (*)(int);
using RenameFn = int (*)(const char*, const char*);
using RenameatFn = int (*)(int, const char*, int, const char*);
using Renameat2Fn = int (*)(int, const char*, int, const char*, unsigned);
using LinkFn = int (*)(const char*, const char*);
using LinkatFn = int (*)(int, const char*, int, const char*, int);
using MmapFn = void* (*)(void*, size_t, int, int, int, off_t);
using PreadFn = ssize_t (*)(int, void*, size_t, off_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using PwritevFn = ssize_t (*)(int, const struct iovec*, int, off_t);

template <typename Fn>
Fn next(Fn* cache, const char* name) {
  if (*cache == nullptr) *cache = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
  return *cache;
}

OpenatFn gOpenat;
ReadFn gRead;
WriteFn gWrite;
CloseFn gClose;
SyncFn gFsync, gFdatasync;
RenameFn gRename;
RenameatFn gRenameat;
Renameat2Fn gRenameat2;
LinkFn gLink;
LinkatFn gLinkat;
MmapFn gMmap;
PreadFn gPread, gPread64;
PwriteFn gPwrite, gPwrite64;
PwritevFn gPwritev, gPwritev64;

bool envFlag(const char* name) {
  const char* v = getenv(name);
  return v != nullptr && strcmp(v, "1") == 0;
}

void load() {
  if (gLoaded) return;
  gLoaded = true;
  if (const char* kind = getenv("WP2D_FI_KIND")) {
    for (int k = 0; k < kKinds; ++k) {
      if (strcmp(kind, kKindNames[k]) == 0) gConfig.kind = k;
    }
  }
  if (const char* nth = getenv("WP2D_FI_NTH")) gConfig.nth = atol(nth);
  if (const char* e = getenv("WP2D_FI_ERRNO")) {
    if (strcmp(e, "ENOSPC") == 0) gConfig.err = ENOSPC;
  }
  if (const char* a = getenv("WP2D_FI_ACTION")) {
    if (strcmp(a, "kill") == 0) gConfig.action = Action::kKill;
    if (strcmp(a, "term") == 0) gConfig.action = Action::kTerm;
    if (strcmp(a, "bus") == 0) gConfig.action = Action::kBus;
    if (strcmp(a, "signal") == 0) gConfig.action = Action::kSignal;
    if (strcmp(a, "truncate") == 0) gConfig.action = Action::kTruncate;
    if (strcmp(a, "unlink") == 0) gConfig.action = Action::kUnlink;
    if (strcmp(a, "short") == 0) gConfig.action = Action::kShort;
  }
  if (const char* sig = getenv("WP2D_FI_SIGNAL")) gConfig.signal = atoi(sig);
  gConfig.signalThread = envFlag("WP2D_FI_SIGNAL_THREAD");
  gConfig.noTmpfile = envFlag("WP2D_FI_NO_TMPFILE");
  gConfig.noMmap = envFlag("WP2D_FI_NO_MMAP");
  gConfig.noNewFiles = envFlag("WP2D_FI_NO_NEW_FILES");
  gConfig.report = getenv("WP2D_FI_REPORT");
  gConfig.target = getenv("WP2D_FI_TARGET");
  if (const char* rank = getenv("WP2D_FI_RANK")) gConfig.rank = atol(rank);
  gConfig.path = getenv("WP2D_FI_PATH");
  if (const char* at = getenv("WP2D_FI_AT")) gConfig.at = atoll(at);
  if (const char* ms = getenv("WP2D_FI_DELAY_MS")) gConfig.delayMs = atol(ms);
  static const char* const kRankVariables[] = {"OMPI_COMM_WORLD_RANK",
                                               "PMIX_RANK", "PMI_RANK"};
  for (const char* name : kRankVariables) {
    if (const char* mine = getenv(name)) {
      gMyRank = atol(mine);
      break;
    }
  }
}

bool tracked(int fd) { return fd >= 0 && fd < kMaxFd && (gFd[fd] & 1) != 0; }

// Whether open flags open a directory, or a path only.
bool opensDirectory(int flags) {
  // O_TMPFILE carries the O_DIRECTORY bit but opens a file.
  const bool tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
  return (!tmpfile && (flags & O_DIRECTORY) != 0) || (flags & O_PATH) != 0;
}

void track(int fd, int flags) {
  if (fd < 0 || fd >= kMaxFd) return;
  const bool dir = opensDirectory(flags);
  gFd[fd] = static_cast<unsigned char>(1 | (dir ? 2 : 0) |
                                       ((flags & O_ACCMODE) << 2));
}

// The access that open flags ask for.
const char* accessOfFlags(int flags) {
  if (opensDirectory(flags)) return "dir";
  switch (flags & O_ACCMODE) {
    case O_RDONLY:
      return "ro";
    case O_WRONLY:
      return "wo";
    default:
      return "rw";
  }
}

const char* accessOf(int fd) {
  if (!tracked(fd)) return "-";
  if ((gFd[fd] & 2) != 0) return "dir";
  return accessOfFlags((gFd[fd] >> 2) & O_ACCMODE);
}

void* raiseOnThisThread(void* sig) {
  raise(static_cast<int>(reinterpret_cast<intptr_t>(sig)));
  return nullptr;
}

// Raises WP2D_FI_SIGNAL here, or on a thread of its own.
void raiseConfiguredSignal() {
  if (!gConfig.signalThread) {
    raise(gConfig.signal);
    return;
  }
  pthread_t thread;
  void* const sig = reinterpret_cast<void*>(intptr_t{gConfig.signal});
  if (pthread_create(&thread, nullptr, raiseOnThisThread, sig) != 0) {
    perror("fault injection: pthread_create");
    return;
  }
  pthread_join(thread, nullptr);
}

// Counts a call of `kind` (on `fd`, or -1; an open names the access it asks
// for as `access`) and says what to do with it.
Verdict count(int kind, int fd, const char* access = nullptr) {
  load();
  const long n = ++gCounts[kind];
  if (kind != gConfig.kind || n != gConfig.nth) return Verdict::kPass;
  if (gConfig.rank >= 0 && gMyRank != gConfig.rank) return Verdict::kPass;
  snprintf(gHit, sizeof gHit, "hit %s %ld %s\n", kKindNames[kind], n,
           access != nullptr ? access : accessOf(fd));
  switch (gConfig.action) {
    case Action::kFail:
      return Verdict::kFail;
    case Action::kKill:
      raise(SIGKILL);
      return Verdict::kPass;
    case Action::kTerm:
      raise(SIGTERM);
      return Verdict::kPass;
    case Action::kBus:
      raise(SIGBUS);
      return Verdict::kPass;
    case Action::kSignal:
      raiseConfiguredSignal();
      return Verdict::kPass;
    case Action::kShort:
      gShorten = true;
      return Verdict::kPass;
    case Action::kTruncate:
    case Action::kUnlink:
      return Verdict::kAfter;
  }
  return Verdict::kPass;
}

// Truncates or removes WP2D_FI_TARGET, or else the file open at `fd`, after
// the call that hit.
void afterCall(int fd) {
  char path[PATH_MAX];
  if (gConfig.target != nullptr) {
    snprintf(path, sizeof path, "%s", gConfig.target);
  } else if (fd >= 0) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return;
    path[n] = '\0';
  } else {
    return;
  }
  if (gConfig.action == Action::kTruncate) {
    if (truncate(path, 0) != 0) perror("fault injection: truncate");
  } else if (unlink(path) != 0) {
    perror("fault injection: unlink");
  }
}

int failWith(int e) {
  errno = e;
  return -1;
}

// Counts a call of `kind` on `fd` (when `counted`), then fails it (returning
// `failed`) or makes it through `call` and applies an after-call action.
template <typename R, typename Call>
R guarded(int kind, int fd, bool counted, R failed, Call call) {
  const Verdict verdict = counted ? count(kind, fd) : Verdict::kPass;
  if (verdict != Verdict::kPass && gConfig.delayMs > 0) {
    const struct timespec wait = {gConfig.delayMs / 1000,
                                  (gConfig.delayMs % 1000) * 1000000};
    nanosleep(&wait, nullptr);
  }
  if (verdict == Verdict::kFail) {
    errno = gConfig.err;
    return failed;
  }
  const R result = call();
  if (verdict == Verdict::kAfter) {
    const int saved = errno;
    afterCall(fd);
    errno = saved;
  }
  return result;
}

int openCommon(int dirFd, const char* path, int flags, mode_t mode) {
  load();
  const bool tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
  if (gConfig.noTmpfile && tmpfile) return failWith(EOPNOTSUPP);
  if (gConfig.noNewFiles &&
      (tmpfile ||
       ((flags & O_CREAT) != 0 && faccessat(dirFd, path, F_OK, 0) != 0))) {
    return failWith(EACCES);
  }
  if (gConfig.path != nullptr &&
      (path == nullptr || fnmatch(gConfig.path, path, 0) != 0)) {
    return next(&gOpenat, "openat")(dirFd, path, flags, mode);
  }
  const Verdict verdict = count(kOpen, -1, accessOfFlags(flags));
  if (verdict == Verdict::kFail) return failWith(gConfig.err);
  const int fd = next(&gOpenat, "openat")(dirFd, path, flags, mode);
  track(fd, flags);
  if (verdict == Verdict::kAfter && fd >= 0) afterCall(fd);
  return fd;
}

bool takesMode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

ssize_t readCommon(int fd, void* buf, size_t size) {
  return guarded(kRead, fd, tracked(fd) && gConfig.at < 0, ssize_t{-1},
                 [&] { return next(&gRead, "read")(fd, buf, size); });
}

// Whether a read of `size` bytes at `offset` counts (see WP2D_FI_AT).
bool readAtCounts(int fd, size_t size, off_t offset) {
  return tracked(fd) &&
         (gConfig.at < 0 ||
          (offset <= gConfig.at &&
           gConfig.at - offset < static_cast<long long>(size)));
}

int syncCommon(int fd, SyncFn* cache, const char* name) {
  return guarded(kSync, fd, tracked(fd), -1,
                 [&] { return next(cache, name)(fd); });
}

void* mmapCommon(void* addr, size_t size, int prot, int flags, int fd,
                 off_t offset) {
  const bool counted = (flags & MAP_ANONYMOUS) == 0 && tracked(fd);
  if (counted) {
    load();
    if (gConfig.noMmap) {
      errno = ENODEV;
      return MAP_FAILED;
    }
  }
  return guarded(kMmap, fd, counted, MAP_FAILED, [&] {
    return next(&gMmap, "mmap")(addr, size, prot, flags, fd, offset);
  });
}

void writeReport() {
  if (!gLoaded || gConfig.report == nullptr) return;
  char text[512];
  size_t used = 0;
  for (int k = 0; k < kKinds; ++k) {
    used +=
        static_cast<size_t>(snprintf(text + used, sizeof text - used,
                                     "%s %ld\n", kKindNames[k], gCounts[k]));
  }
  used += static_cast<size_t>(
      snprintf(text + used, sizeof text - used, "%s", gHit));
  const int fd = next(&gOpenat, "openat")(
      AT_FDCWD, gConfig.report, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (next(&gWrite, "write")(fd, text, used) < 0) perror("fault report");
  next(&gClose, "close")(fd);
}

__attribute__((destructor)) void atExit() { writeReport(); }

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (takesMode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  return openCommon(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (takesMode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  return openCommon(AT_FDCWD, path, flags, mode);
}

int openat(int dirFd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (takesMode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  return openCommon(dirFd, path, flags, mode);
}

int openat64(int dirFd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (takesMode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  return openCommon(dirFd, path, flags, mode);
}

int __open_2(const char* path, int flags) {
  return openCommon(AT_FDCWD, path, flags, 0);
}
int __open64_2(const char* path, int flags) {
  return openCommon(AT_FDCWD, path, flags, 0);
}
int __openat_2(int dirFd, const char* path, int flags) {
  return openCommon(dirFd, path, flags, 0);
}
int __openat64_2(int dirFd, const char* path, int flags) {
  return openCommon(dirFd, path, flags, 0);
}

ssize_t read(int fd, void* buf, size_t size) {
  return readCommon(fd, buf, size);
}

ssize_t __read_chk(int fd, void* buf, size_t size, size_t bufSize) {
  if (size > bufSize) abort();
  return readCommon(fd, buf, size);
}

ssize_t pread(int fd, void* buf, size_t size, off_t offset) {
  return guarded(kRead, fd, readAtCounts(fd, size, offset), ssize_t{-1},
                 [&] { return next(&gPread, "pread")(fd, buf, size, offset); });
}

ssize_t pread64(int fd, void* buf, size_t size, off_t offset) {
  return guarded(kRead, fd, readAtCounts(fd, size, offset), ssize_t{-1}, [&] {
    return next(&gPread64, "pread64")(fd, buf, size, offset);
  });
}

ssize_t __pread_chk(int fd, void* buf, size_t size, off_t offset,
                    size_t bufSize) {
  if (size > bufSize) abort();
  return pread(fd, buf, size, offset);
}

ssize_t __pread64_chk(int fd, void* buf, size_t size, off_t offset,
                      size_t bufSize) {
  if (size > bufSize) abort();
  return pread64(fd, buf, size, offset);
}

ssize_t pwrite(int fd, const void* buf, size_t size, off_t offset) {
  return guarded(kWrite, fd, tracked(fd), ssize_t{-1}, [&] {
    return next(&gPwrite, "pwrite")(fd, buf, writeSize(size), offset);
  });
}

ssize_t pwrite64(int fd, const void* buf, size_t size, off_t offset) {
  return guarded(kWrite, fd, tracked(fd), ssize_t{-1}, [&] {
    return next(&gPwrite64, "pwrite64")(fd, buf, writeSize(size), offset);
  });
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  return guarded(kWrite, fd, tracked(fd), ssize_t{-1}, [&] {
    return next(&gPwritev, "pwritev")(fd, iov, count, offset);
  });
}

ssize_t pwritev64(int fd, const struct iovec* iov, int count, off_t offset) {
  return guarded(kWrite, fd, tracked(fd), ssize_t{-1}, [&] {
    return next(&gPwritev64, "pwritev64")(fd, iov, count, offset);
  });
}

ssize_t write(int fd, const void* buf, size_t size) {
  return guarded(kWrite, fd, tracked(fd), ssize_t{-1}, [&] {
    return next(&gWrite, "write")(fd, buf, writeSize(size));
  });
}

int close(int fd) {
  const bool wasTracked = tracked(fd);
  const Verdict verdict = wasTracked ? count(kClose, fd) : Verdict::kPass;
  if (wasTracked) gFd[fd] = 0;
  const int r = next(&gClose, "close")(fd);
  if (verdict == Verdict::kFail) return failWith(gConfig.err);
  if (verdict == Verdict::kAfter) afterCall(-1);
  return r;
}

int fsync(int fd) { return syncCommon(fd, &gFsync, "fsync"); }
int fdatasync(int fd) { return syncCommon(fd, &gFdatasync, "fdatasync"); }

int rename(const char* from, const char* to) {
  return guarded(kRename, -1, true, -1,
                 [&] { return next(&gRename, "rename")(from, to); });
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  return guarded(kRename, -1, true, -1, [&] {
    return next(&gRenameat, "renameat")(fromDir, from, toDir, to);
  });
}

int renameat2(int fromDir, const char* from, int toDir, const char* to,
              unsigned flags) {
  return guarded(kRename, -1, true, -1, [&] {
    return next(&gRenameat2, "renameat2")(fromDir, from, toDir, to, flags);
  });
}

int link(const char* from, const char* to) {
  return guarded(kLink, -1, true, -1,
                 [&] { return next(&gLink, "link")(from, to); });
}

int linkat(int fromDir, const char* from, int toDir, const char* to,
           int flags) {
  return guarded(kLink, -1, true, -1, [&] {
    return next(&gLinkat, "linkat")(fromDir, from, toDir, to, flags);
  });
}

void* mmap(void* addr, size_t size, int prot, int flags, int fd, off_t offset) {
  return mmapCommon(addr, size, prot, flags, fd, offset);
}

void* mmap64(void* addr, size_t size, int prot, int flags, int fd,
             off_t offset) {
  return mmapCommon(addr, size, prot, flags, fd, offset);
}

}  // extern "C"
