// The bytes of the input file, held for the whole run.
#ifndef WP2D_INPUT_FILE_H_
#define WP2D_INPUT_FILE_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace wp2d {

// Owns the whole content of one input file. A small regular file is mapped
// read-only (its pages come from the page cache and are not copied); a
// larger one is read into memory backed by huge pages, and anything else (a
// FIFO, a terminal, /dev/stdin) is read to its end into memory.
//
// While a file is mapped, a fatal-signal guard turns the SIGBUS that a
// mapping raises when the file shrinks under it into an error line and exit
// status 1 instead of a crash.
class InputText {
 public:
  InputText() = default;
  ~InputText();
  InputText(const InputText&) = delete;
  InputText& operator=(const InputText&) = delete;
  InputText(InputText&& other) noexcept;
  InputText& operator=(InputText&& other) noexcept;

  // Opens and takes in `path`. On failure returns false and fills *err with
  // the reason (errno text); *notOpened tells whether the file could not be
  // opened at all (as opposed to a read error after opening).
  bool load(const std::string& path, bool* notOpened, std::string* err);

  // Wraps text that the caller already holds (tests); copies it.
  void assign(std::string_view text);

  std::string_view text() const { return {data_, size_}; }

  // Device and inode of the file taken in (0/0 when not a file).
  dev_t device() const { return dev_; }
  ino_t inode() const { return ino_; }
  bool mapped() const { return mapped_; }

  // Copies a mapped file into private memory, so that the file itself may
  // then be replaced or truncated without touching what was read. Offsets
  // into text() stay valid. Returns false (with *err) when memory runs out.
  bool detach(std::string* err);

 private:
  void release();
  // Reads the `expected` bytes of a regular file into region_.
  bool readRegular(int fd, size_t expected, std::string* err);

  const char* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
  char* owned_ = nullptr;  // heap copy, when not mapped
  void* region_ = nullptr;  // anonymous mapping holding a large file's bytes
  size_t regionSize_ = 0;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace wp2d

#endif  // WP2D_INPUT_FILE_H_
