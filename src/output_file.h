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
// a named ".NAME.wp2d-PID-N" that a failure, SIGINT, SIGTERM, SIGHUP or
// SIGPIPE removes (only SIGKILL can leave it). The temporary file takes the
// target's permission bits (and, where allowed, its owner and group). Only
// commit(), after every write, a sync and the close succeeded, gives it the
// target's name: a new target is linked into place (a link never replaces),
// an existing one is replaced by a rename. Until then the target keeps its
// previous content, or does not exist. (An unnamed file that replaces an
// existing target carries a temporary name for the few calls between its
// link and the rename; only SIGKILL landing exactly there leaves that name.)
//
// Written in place instead (truncated, then written; a failure leaves it
// partly written):
//   - a target that is not a regular file (/dev/null, a FIFO, a terminal);
//   - an existing, writable regular file whose directory refuses new files
//     (this user may write the file but not the directory);
//   - a link that the kernel resolves otherwise than its text (/proc/self/fd
//     links to a deleted file).
// The file behind standard output or standard error (as /dev/stdout names
// it, whatever the shell sent the stream to) is written through that stream,
// neither truncated nor replaced, so that the output stands between the
// progress lines and the report as it does on a terminal.
//
// An existing regular target that this user may not write is refused, as a
// plain open for writing would refuse it; it is not replaced behind its
// permission bits.
//
// Opening also makes SIGXFSZ ignored, so that passing the file size limit
// turns into a failed write (EFBIG) rather than a killed process.
class OutputFile {
 public:
  OutputFile();
  ~OutputFile();  // abandons an uncommitted file
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens `path` for writing. Returns false, with *err holding the reason,
  // when the target cannot be written; nothing is then left behind.
  bool open(const std::string& path, std::string* err);

  // Writes all `size` bytes. Returns false with *err on a failed write (disk
  // full, I/O error, file size limit). REQUIRES: open() succeeded.
  bool write(const char* data, size_t size, std::string* err);

  // Syncs and closes, then gives the file the target's name. Returns false
  // with *err on any failure; the caller then calls abandon(), and the
  // target is unchanged (unless written in place).
  bool commit(std::string* err);

  // Drops an uncommitted file: the temporary file is removed and the target
  // is left as it was. Does nothing after a successful commit().
  void abandon();

  // Whether the target is written in place (no atomic replacement).
  bool inPlace() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Removes the named temporary file of an uncommitted output, if there is
// one. Async-signal-safe: fatal-signal handlers call it before they leave.
void removePendingOutputFromSignal();

}  // namespace wp2d

#endif  // WP2D_OUTPUT_FILE_H_
