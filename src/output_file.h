// Writing the output file so that it is never left half-written.
#ifndef WP2D_OUTPUT_FILE_H_
#define WP2D_OUTPUT_FILE_H_

#include <memory>
#include <string>

namespace wp2d {

class InputText;

// A buffered output file that replaces its target atomically.
//
// For a regular (or not yet existing) target the bytes go to a temporary
// file in the target's directory -- unnamed (O_TMPFILE) where the file
// system allows it, so that even a killed process leaves nothing behind --
// which takes the target's permission bits and is given the target's name
// only by commit(), after every write, a sync and the close succeeded. Until
// then the target keeps its previous content, or does not exist.
//
// A target that is not a regular file (/dev/stdout, /dev/null, a FIFO), or
// whose directory cannot take a temporary file, is written in place.
class OutputFile {
 public:
  OutputFile();
  ~OutputFile();  // abandons an uncommitted file
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens `path` for writing. When it has to write in place over the very
  // file that `input` holds mapped, it first detaches `input` (copies it to
  // memory) so truncating the file cannot pull the text out from under the
  // run. Returns false, with *err holding the reason, when the target cannot
  // be written.
  bool open(const std::string& path, InputText* input, std::string* err);

  // Appends bytes through the buffer. Returns false with *err on a failed
  // write (disk full, I/O error).
  bool write(const char* data, size_t size, std::string* err);

  // Flushes, syncs and closes, then gives the file the target's name.
  // Returns false with *err on any failure; the target is then unchanged.
  bool commit(std::string* err);

  // Drops an uncommitted file: the temporary file is removed and the target
  // is left as it was.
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
