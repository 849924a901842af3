// Reading the input file from its start to its end, a piece at a time.
#ifndef WP2D_INPUT_FILE_H_
#define WP2D_INPUT_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace wp2d {

// The input file, open for reading. Its bytes pass through the caller's
// buffer, so the whole file is never held in memory at once. Anything that
// can be read works: a regular file, a FIFO, a terminal, /dev/stdin.
class InputStream {
 public:
  InputStream() = default;
  ~InputStream();
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  // Opens `path`. On failure returns false and fills *err with the reason
  // (errno text); *notOpened tells whether the file could not be opened at
  // all, or is a directory (as opposed to a failure after opening).
  bool open(const std::string& path, bool* notOpened, std::string* err);

  // Reads up to `size` bytes into `buf`; *got is 0 at the end. A regular
  // file is read to the size it had when it was opened: bytes appended
  // meanwhile are not read, and an end that comes before that size is an
  // error (the file shrank, and its last line read may be cut short).
  // Returns false with *err (the reason) on failure.
  bool read(char* buf, size_t size, size_t* got, std::string* err);

  // The size of a regular file when it was opened; 0 for anything else.
  uint64_t size() const { return regular_ ? size_ : 0; }

  // Whether the input is a regular file (which readAt() can read).
  bool regular() const { return regular_; }

  // Reads up to `size` bytes from `offset` of a regular file into `buf`
  // without moving the position read() reads from; *got is 0 at or past the
  // size the file had when it was opened, and never takes a read past it.
  // An end before that size is an error, as for read(). Safe to call from
  // several threads at once. Returns false with *err (the reason) on
  // failure. REQUIRES: regular().
  bool readAt(char* buf, size_t size, uint64_t offset, size_t* got,
              std::string* err) const;

 private:
  int fd_ = -1;
  bool regular_ = false;
  uint64_t size_ = 0;
  uint64_t remaining_ = 0;  // bytes of a regular file still to read
};

}  // namespace wp2d

#endif  // WP2D_INPUT_FILE_H_
