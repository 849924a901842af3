// Runs the built executable as a child process in a scratch directory.
#ifndef WP2D_E2E_HARNESS_H_
#define WP2D_E2E_HARNESS_H_

#include <string>
#include <vector>

namespace e2e {

// The small input most suites run on, and the sample `-s 2` draws from
// it: thresholds 0.840 0.394 | 0.783 0.798 over north's keys 0.2 0.5 1.0.
inline constexpr char kFruit[] =
    "region\tproduct\n"
    "south\tkiwi\t1\n"
    "north\tplum\t0.5\n"
    "north\tapple\t0.2\n"
    "north\tpear\t0.3\n";
inline constexpr char kFruitOut[] =
    "region\tproduct\nnorth\tplum\nnorth\tpear\nsouth\tkiwi\nsouth\tkiwi\n";

struct Result {
  std::string out;  // standard output, with the compile line normalised
  std::string err;  // standard error, likewise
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

// Where the program's standard input comes from.
struct Stdin {
  enum Kind {
    kNull,  // /dev/null
    kFile,  // the file `source` (a path, relative to the test's directory)
    kPipe,  // a pipe that the harness fills with the bytes `source`, then
            // closes; a program that stops reading early is no failure
  };
  Kind kind = kNull;
  std::string source;
};

// Runs the program with `args` (without argv[0]) in `cwd`: the tool as
// built, or the executable in $WP2D_E2E_EXE run under the command in
// $WP2D_E2E_WRAPPER (an emulator such as qemu-s390x, looked up in PATH);
// with "--threads N" in front of `args` when $WP2D_E2E_THREADS is N. Extra
// environment entries ("NAME=value") are added to the current environment.
// With `stdoutFile`, standard output goes to that file instead of being
// captured. With `mergeStderr`, standard error goes where standard output
// goes, so `out` shows both in the order they were written (and `err` stays
// empty). Standard input comes from `in`.
Result run(const std::vector<std::string>& args, const std::string& cwd,
           const std::vector<std::string>& env = {},
           const std::string& stdoutFile = "", bool mergeStderr = false,
           const Stdin& in = {});

// Runs `command` (a program and the words before `args`, such as an
// emulator and the executable it runs; the program is looked up in PATH)
// the way run() runs the tool.
Result runCommand(const std::vector<std::string>& command,
                  const std::vector<std::string>& args, const std::string& cwd,
                  const std::vector<std::string>& env = {},
                  const std::string& stdoutFile = "", bool mergeStderr = false,
                  const Stdin& in = {});

// The words that start the tool the way run() does (an emulator first, for
// a cross build; "--threads N" last, with $WP2D_E2E_THREADS), for commands
// that run it through a shell.
std::vector<std::string> toolCommand();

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
