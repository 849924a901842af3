// Runs the built executable as a child process in a scratch directory.
#ifndef WP2D_E2E_HARNESS_H_
#define WP2D_E2E_HARNESS_H_

#include <string>
#include <vector>

namespace e2e {

struct Result {
  std::string out;  // standard output, with the compile line normalised
  std::string err;  // standard error
  int status = -1;  // exit status, or 128 + signal
};

// A fresh directory under the system temp dir, removed on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

// Runs the program with `args` (without argv[0]) in `cwd`; when the
// environment variable WP2D_E2E_THREADS is set to N, with "--threads N" in
// front of them. Extra environment entries ("NAME=value") are added to the
// current environment.
// With `stdoutFile`, standard output goes to that file instead of being
// captured.
Result run(const std::vector<std::string>& args, const std::string& cwd,
           const std::vector<std::string>& env = {},
           const std::string& stdoutFile = "");

// The banner and description as printed, with the compile line normalised.
std::string banner();
// The usage text as printUsage() writes it.
std::string usage();
// Standard output of a complete run, from "Loading input.." to the report.
std::string runLines(const std::string& dim1Header, const std::string& input,
                     const std::string& output, size_t groups,
                     const std::string& count, const std::string& dim2Header);

void writeFile(const std::string& path, const std::string& content);
// The file's content; "<missing>" when it does not exist.
std::string readFile(const std::string& path);
bool exists(const std::string& path);
// Names in a directory, sorted, without "." and "..".
std::vector<std::string> listDir(const std::string& path);

}  // namespace e2e

#endif  // WP2D_E2E_HARNESS_H_
