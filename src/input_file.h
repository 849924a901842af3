// Reading the input file from its start to its end, a piece at a time, and
// decompressing it on the way when it is compressed.
#ifndef WP2D_INPUT_FILE_H_
#define WP2D_INPUT_FILE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "byte_pipe.h"
#include "compression.h"

namespace wp2d {

// The input file, open for reading. Its bytes pass through the caller's
// buffer, so the whole file is never held in memory at once. Anything that
// can be read works: a regular file, a FIFO, a terminal, /dev/stdin, and
// standard input itself as "-".
//
// Compressed input (gzip, zstd, xz, bzip2; see compression.h) is recognised
// by its first bytes, never by its name, and read() hands out the
// decompressed bytes: a thread of the stream's own reads and decompresses
// the file while the caller works, at most a few megabytes ahead of it
// (BytePipe), and another reads the compressed bytes ahead of it. These
// threads start at the first read() and are stopped and
// joined by the destructor, whenever that comes: at the end of the data,
// after an error on either side, or with the caller still reading. Input in
// no known format is read as it is, with the same read() calls as ever.
class InputStream {
 public:
  InputStream() = default;
  ~InputStream();
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  // Opens `path`; "-" is standard input, read from where it stands and left
  // open. On failure returns false and fills *err with the reason (errno
  // text); *notOpened tells whether the file could not be opened at all, or
  // is a directory (as opposed to a failure after opening). A regular file's
  // format is recognised here (its first bytes are read with pread(), which
  // leaves the file position alone): one that this build cannot decompress
  // fails with *notOpened false and *err missingSupportReason(). Any other
  // input's format is recognised at the first read().
  bool open(const std::string& path, bool* notOpened, std::string* err) {
    return openFile(path, notOpened, err) && recogniseFormat(err);
  }

  // open() in two steps, for a caller that has something to do between
  // opening the file and reading its first bytes: openFile() opens it and
  // reads nothing, with the failures of open() that come before a read;
  // recogniseFormat() then does the rest.
  bool openFile(const std::string& path, bool* notOpened, std::string* err);
  bool recogniseFormat(std::string* err);

  // Reads up to `size` bytes into `buf`; *got is 0 at the end. Called from
  // one thread at a time. A regular file is read to the size it had when it
  // was opened: bytes appended meanwhile are not read, and an end that comes
  // before that size is an error (the file shrank, and its last line read
  // may be cut short). Returns false with *err (the reason) on failure: a
  // failed read, a format this build cannot decompress, or compressed data
  // that is truncated or corrupt (see decompress()); the bytes before such a
  // failure are handed out first.
  bool read(char* buf, size_t size, size_t* got, std::string* err);

  // For the caller that stopped reading at a problem of its own, such as a
  // bad line, with *errorLine saying so. Garbled lines are what damaged
  // compressed data gives before its checksum shows the damage, so with
  // compressed input this decodes up to kDamageCheckBytes more of it (unless
  // a read() failed already); when the data turns out damaged (or read()
  // failed), it replaces *errorLine with "Error: reading the input file
  // FILENAME failed: REASON", the line a failed read() gives. Changes
  // nothing for plain input or sound data.
  void checkDataAfterError(const std::string& fileName, std::string* errorLine);
  static constexpr uint64_t kDamageCheckBytes = uint64_t{32} << 20;

  // The size of a regular file in no compressed format, when it was opened
  // (from where standard input stood); 0 for anything else.
  uint64_t size() const {
    return regular_ && format_ == Compression::kNone ? size_ : 0;
  }

  // The input's format: known after open() for a regular file, after the
  // first read() for anything else.
  Compression compression() const { return format_; }

  // Whether the input is a regular file (which readAt() can read).
  bool regular() const { return regular_; }

  // The descriptor the input is read from (-1 before open()).
  int fd() const { return fd_; }

  // Whether readAt() may read the input: a regular file opened by its path.
  bool readableAt() const { return regular_ && ownsFd_; }

  // Reads up to `size` bytes from `offset` of a regular file into `buf`
  // without moving the position read() reads from; *got is 0 at or past the
  // size the file had when it was opened, and never takes a read past it.
  // An end before that size is an error, as for read(). Safe to call from
  // several threads at once. Returns false with *err (the reason) on
  // failure. REQUIRES: regular(), and a file opened by its path (standard
  // input may stand anywhere in its file).
  bool readAt(char* buf, size_t size, uint64_t offset, size_t* got,
              std::string* err) const;

 private:
  // The file's own bytes: the head read to recognise the format first, then
  // the descriptor's. Once the reading (or else the decompressing) thread
  // runs, only it calls this.
  bool readRaw(char* buf, size_t size, size_t* got, std::string* err);
  // Before the first read: recognises the format of an input that is not a
  // regular file, and starts the reading and decompressing threads for
  // compressed input.
  bool start(std::string* err);
  // Whether the descriptor can be read without waiting.
  bool readable() const;
  // Waits until the descriptor can be read or stop() wants the thread to
  // end (false).
  bool waitReadable(std::string* err);
  // Ends the decompressing thread (and the reading one) and joins it.
  void stop();
  // The decompressing thread: decodes the compressed bytes into pipe_.
  void decode();
  // The reading thread: reads the compressed bytes into rawPipe_, as far
  // ahead as that has room.
  void readAhead();

  int fd_ = -1;
  bool ownsFd_ = false;  // false for standard input
  bool regular_ = false;
  uint64_t size_ = 0;
  off_t start_ = 0;  // where a regular file's bytes start (standard input)
  uint64_t remaining_ = 0;  // bytes of a regular file still to read

  bool started_ = false;
  bool formatKnown_ = false;
  Compression format_ = Compression::kNone;
  std::string startError_;  // why start() failed, for every later read()
  std::string dataError_;   // why reading compressed input failed

  // The first bytes of an input that is not a regular file, read to
  // recognise its format; readRaw() hands them out first.
  char head_[kCompressionMagicBytes] = {};
  size_t headSize_ = 0;
  size_t headTaken_ = 0;

  // Compressed input: the decompressed bytes on their way from the thread.
  std::unique_ptr<BytePipe> pipe_;
  std::thread decoder_;
  // The compressed bytes, read ahead by a thread of their own (when one
  // could be started) for the decompressing thread.
  std::unique_ptr<BytePipe> rawPipe_;
  std::thread rawReader_;
  int wakeFd_ = -1;  // an eventfd that wakes the thread out of a wait
};

}  // namespace wp2d

#endif  // WP2D_INPUT_FILE_H_
