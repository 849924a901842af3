// Writing the output file so that it is never left half-written.
#ifndef WP2D_OUTPUT_FILE_H_
#define WP2D_OUTPUT_FILE_H_

#include <cstddef>
#include <memory>
#include <string>

namespace wp2d {

// An output file that replaces its target atomically.
//
// The target is the path given or, when that is a symbolic link (also a
// dangling one), the file the link points to: the link itself stays.
//
// For a regular (or not yet existing) target the bytes go to a temporary
// file in the target's directory: unnamed (O_TMPFILE) where the file system
// allows it, so that even a killed process leaves nothing behind, otherwise
// a named ".NAME.wp2d-PID-N". The temporary file takes the target's
// permission bits (and, where allowed, its owner and group). Only commit(),
// after every write, a sync and the close succeeded, gives it the target's
// name: a new target is linked into place (a link never replaces), an
// existing one is replaced by a rename. Until then the target keeps its
// previous content, or does not exist.
//
// What removes a named temporary file: abandon() (also through the
// destructor), and a handler, installed by the first open(), for every
// signal whose default action ends the process and that the program does not
// raise by a fault of its own: SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1,
// SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGPIPE, SIGIO,
// SIGPWR, SIGSTKFLT and SIGRTMIN to SIGRTMAX. The handler works on whichever
// thread the signal lands, removes the file, and ends the process by the
// same signal (default action raised again). A signal that is ignored when
// open() first runs (as the caller left it) stays ignored; a handler set by
// someone else stays. What can leave the file: SIGKILL, a crash
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS), and the
// machine going down. (An unnamed file that replaces an existing target
// carries such a name for the few calls between its link and the rename.)
//
// SIGXFSZ that the kernel sends because a write passed the file size limit
// (RLIMIT_FSIZE) does not end the process: that write fails with EFBIG, and
// the caller reports it and abandons the file. SIGXFSZ from anyone else
// (kill) ends it as above.
//
// Written in place instead (a failure can leave it partly written; it is
// opened, not truncated, by open(), and emptied by the first write or by
// commit(), so a run that fails before writing leaves it as it was):
//   - a target that is not a regular file (/dev/null, a FIFO, a terminal);
//     a FIFO's open waits for a reader;
//   - an existing, writable regular file that a rename may not replace,
//     decided by open(): its directory refuses new files (this user may write
//     the file but not the directory), or is sticky (mode 1777, as /tmp) and
//     neither the file nor the directory is this user's (and the process
//     lacks CAP_FOWNER), or is append-only; or the file is a mount point;
//   - a link that the kernel resolves otherwise than its text (/proc/self/fd
//     links to a deleted file).
// The path "-", and the file behind standard output or standard error (as
// /dev/stdout names it, whatever the shell sent the stream to), is written
// through that stream,
// neither truncated nor replaced, so that the output stands between the
// progress lines and the report as it does on a terminal.
//
// An existing regular target that this user may not write is refused, as a
// plain open for writing would refuse it; it is not replaced behind its
// permission bits. So is an append-only or immutable one (EPERM).
class OutputFile {
 public:
  OutputFile();
  ~OutputFile();  // abandons an uncommitted file
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens `path` for writing: creates the temporary file, or opens the
  // target to be written in place (without truncating it). Returns false,
  // with *err holding the reason, when the target cannot be written; nothing
  // is then left behind. Call it before the work whose result is written, so
  // that a target that cannot be made fails the run at once.
  bool open(const std::string& path, std::string* err);

  // Writes all `size` bytes (the first call empties an in-place target).
  // Returns false with *err on a failed write (disk full, I/O error, file
  // size limit). REQUIRES: open() succeeded.
  bool write(const char* data, size_t size, std::string* err);

  // Syncs and closes, then gives the file the target's name. Returns false
  // with *err on any failure; the caller then calls abandon(), and the
  // target is unchanged (unless written in place).
  bool commit(std::string* err);

  // Drops an uncommitted file: the temporary file is removed and the target
  // is left as it was. Does nothing after a successful commit().
  void abandon();

  // Starts dropping the cached pages of the file that commit() will
  // replace, on a thread of its own for a large one: freed while the run
  // goes on, they serve its own fresh memory, which costs much more once
  // the kernel has handed them back to the host, and the rename at the end
  // has nothing left to free. The file's bytes stay as they are: only the
  // copies cached in memory go. Does nothing for a target written in place
  // or new, or for the file behind `inputFd` (the input, which the run
  // reads; -1 for none). REQUIRES: open() succeeded.
  void dropReplacedPages(int inputFd);

  // Whether the target is written in place (no atomic replacement).
  bool inPlace() const;

  // Called before open(): the temporary file, if there is one, is always a
  // named one, ".NAME.wp2d-TAG-PID-N", which other processes can open by
  // its path (temporaryPath()) and write too. It is removed as any named
  // temporary file is.
  void shareTemporaryFile(const std::string& tag);

  // The path of the named temporary file (the target's directory as given,
  // "/", its name), or "" when there is none (written in place, unnamed, or
  // after commit() or abandon()).
  std::string temporaryPath() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Installs the signal handlers that open() installs (see OutputFile), for a
// process that writes into another process's temporary file: SIGXFSZ from
// the file size limit then fails the write instead of ending the process.
void installOutputSignalHandlers();

// Removes the named temporary file of an uncommitted output, if there is
// one. Async-signal-safe, and safe on any thread: the fatal-signal handlers
// call it before they end the process.
void removePendingOutputFromSignal();

}  // namespace wp2d

#endif  // WP2D_OUTPUT_FILE_H_
