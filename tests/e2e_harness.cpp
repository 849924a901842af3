/*
 * Starts the program under test as a child process, feeds its standard input, collects both output
 * streams and turns its end into one status number. run() puts the command line together from
 * environment variables and hands it to runCommand(), which does the fork, the exec and the pipe
 * traffic. Both captured texts then have their compile line replaced, so that they can be compared
 * with the texts banner(), usage() and runLines() build. ScratchDir and the small file functions
 * at the end set up a test's directory and inspect what a run left there.
 */
#include "e2e_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace e2e {
namespace {

// Stands both in the normalised output and in banner(), so the two compare equal whatever the
// build date.
const char kCompiledPlaceholder[] =
    "***         Compiled on: <date> - <time>                 ***";

// Whether `line` is the banner's compile line: "***         Compiled on: ",
// a date like "Dec  7 2026", " - ", a time like "04:37:58", blanks and
// "***", 67 characters in all.
bool isCompileLine(const std::string& line) {
  // A, a and D stand for a capital, a small letter and a digit; other characters must match as
  // they are. The fixed text must therefore contain none of these three letters.
  static const char kShape[] =
      "***         Compiled on: Aaa DD DDDD - DD:DD:DD                 ***";
  // sizeof counts the terminating NUL, hence the - 1. Equal lengths keep the index into kShape
  // within bounds in the loop below.
  if (line.size() != sizeof kShape - 1) return false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char want = kShape[i];
    const char c = line[i];
    // A blank also passes for a D that follows a blank and has another D after it, so day 7
    // matches as " 7", while "7 " fails on its second character.
    const bool ok = want == 'A' ? (c >= 'A' && c <= 'Z')
                    : want == 'a' ? (c >= 'a' && c <= 'z')
                    : want == 'D' ? (c >= '0' && c <= '9') ||
                                        (c == ' ' && kShape[i + 1] == 'D' &&
                                         kShape[i - 1] == ' ')
                                  : c == want;
    if (!ok) return false;
  }
  return true;
}

// Replaces the compile line (line 4 of the banner) after checking its shape.
std::string normaliseCompileLine(const std::string& out) {
  // Text without a complete, well-formed compile line comes back unchanged, so a malformed banner
  // still shows up as a difference in the comparison.
  const size_t start = out.find("***         Compiled on: ");
  if (start == std::string::npos) return out;
  const size_t end = out.find('\n', start);
  if (end == std::string::npos) return out;
  const std::string line = out.substr(start, end - start);
  if (!isCompileLine(line)) return out;
  // `end` is the position of the newline, so the line break is kept.
  return out.substr(0, start) + kCompiledPlaceholder + out.substr(end);
}

// The command that runs the program: WP2D_EXE as built, or the build that
// WP2D_E2E_EXE names (a cross build), run under the command in
// WP2D_E2E_WRAPPER if set (words separated by blanks, such as
// "qemu-s390x"), so that the same expectations check every target.
std::vector<std::string> programCommand() {
  // The order matters: wrapper, executable, then options. With the wrapper "qemu-s390x" and 4
  // threads the words are qemu-s390x, the executable, --threads, 4.
  std::vector<std::string> words;
  if (const char* wrapper = std::getenv("WP2D_E2E_WRAPPER")) {
    std::istringstream in(wrapper);
    // Splits at white space only; quotes have no special meaning, so a wrapper word cannot contain
    // a blank.
    for (std::string w; in >> w;) words.push_back(w);
  }
  const char* exe = std::getenv("WP2D_E2E_EXE");
  // An empty variable counts as unset.
  words.emplace_back(exe != nullptr && *exe != '\0' ? exe : WP2D_EXE);
  // The same cases at any thread count: WP2D_E2E_THREADS=N puts
  // "--threads N" in front of every command line.
  const char* const threads = std::getenv("WP2D_E2E_THREADS");
  if (threads != nullptr && *threads != '\0') {
    words.insert(words.end(), {"--threads", threads});
  }
  return words;
}

// Whether the wrapper the program ran under, not the program, died of a
// signal: Open MPI's launcher (mpiexec 4.1) now and then crashes in its own
// forwarding of standard input (orte_iof_hnp_read_local_handler), and its
// signal handler then prints the launcher's stack, frames named
// "mpiexec(+0x...)". A crash of the program prints the program's frames.
bool wrapperCrashed(const Result& r) {
  const char* const wrapper = std::getenv("WP2D_E2E_WRAPPER");
  // runCommand() reports death by a signal as 128 plus its number, hence the bound. The first text
  // alone would not tell whose handler printed it; the frame name ties it to the launcher.
  return wrapper != nullptr && *wrapper != '\0' && r.status > 128 &&
         r.err.find("*** Process received signal ***") != std::string::npos &&
         r.err.find("mpiexec(+0x") != std::string::npos;
}

}  // namespace

// Gives other source files access to programCommand(), which is local to this one.
std::vector<std::string> toolCommand() { return programCommand(); }

ScratchDir::ScratchDir() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp overwrites the six X in place with a unique suffix, so it needs a writable string,
  // which afterwards holds the real path.
  std::string pattern = std::string(tmp ? tmp : "/tmp") + "/wp2d-e2e-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Make everything removable again (tests may drop permissions).
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    // chmod follows symbolic links, so links are skipped; otherwise a link to a directory
    // elsewhere would change that directory's mode. A directory is opened up here before the
    // iterator steps into it.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      chmod(it->path().c_str(), 0755);
    }
  }
  chmod(path_.c_str(), 0755);
  // With an error code instead of an exception, a failed removal is ignored and the destructor
  // does not throw.
  std::filesystem::remove_all(path_, ec);
}

Result run(const std::vector<std::string>& args, const std::string& cwd,
           const std::vector<std::string>& env, const std::string& stdoutFile,
           bool mergeStderr, const Stdin& in) {
  Result r = runCommand(programCommand(), args, cwd, env, stdoutFile,
                        mergeStderr, in);
  // A run whose launcher crashed says nothing about the program: it runs
  // again (twice at most).
  for (int again = 0; again < 2 && wrapperCrashed(r); ++again) {
    // The launcher's output is shown because the next result replaces it. If the third run crashes
    // too, its result is returned as it is.
    std::fprintf(stderr, "the launcher crashed; running again: %s\n",
                 r.err.c_str());
    r = runCommand(programCommand(), args, cwd, env, stdoutFile, mergeStderr,
                   in);
  }
  return r;
}

Result runCommand(const std::vector<std::string>& command,
                  const std::vector<std::string>& args, const std::string& cwd,
                  const std::vector<std::string>& env,
                  const std::string& stdoutFile, bool mergeStderr,
                  const Stdin& in) {
  int outPipe[2], errPipe[2];
  // poll() ignores negative descriptors, so -1 lets the loop below use the same three entries when
  // there is no input pipe.
  int inPipe[2] = {-1, -1};
  // Close-on-exec, so that a run started meanwhile from another thread does
  // not hold this run's pipes open.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
      (in.kind == Stdin::kPipe && pipe2(inPipe, O_CLOEXEC) != 0)) {
    throw std::runtime_error("pipe failed");
  }
  // argv and envp point into the strings of these stores. Each store must be complete before
  // pointers are taken, since growing it could move the strings.
  std::vector<std::string> argStore = command;
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
  envStore.insert(envStore.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The child leaves through _exit so that it neither runs the harness's exit handlers nor flushes
  // its copied stdio buffers. Setup failures show as a status: 124 standard input, 125 output
  // file, 126 working directory, 127 exec.
  if (pid == 0) {
    if (stdoutFile.empty()) {
      dup2(outPipe[1], STDOUT_FILENO);
    } else {
      // Opened before chdir, so a relative path counts from the harness's own directory, not from
      // `cwd`. Without O_CREAT the file must already exist.
      const int fd = open(stdoutFile.c_str(), O_WRONLY);
      if (fd < 0) _exit(125);
      dup2(fd, STDOUT_FILENO);
      close(fd);
    }
    // Must follow the redirection of standard output: merging copies whatever descriptor 1 refers
    // to at this moment.
    dup2(mergeStderr ? STDOUT_FILENO : errPipe[1], STDERR_FILENO);
    close(outPipe[0]);
    close(outPipe[1]);
    close(errPipe[0]);
    close(errPipe[1]);
    // Comes before standard input is opened, so that a relative `source` is found under `cwd`.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (in.kind == Stdin::kPipe) {
      dup2(inPipe[0], STDIN_FILENO);
      close(inPipe[0]);
      close(inPipe[1]);
    } else {
      const int fd = open(
          in.kind == Stdin::kFile ? in.source.c_str() : "/dev/null", O_RDONLY);
      if (fd < 0) _exit(124);
      dup2(fd, STDIN_FILENO);
      // If descriptor 0 was free, open() may have returned it; closing it then would leave the
      // program without standard input.
      if (fd != STDIN_FILENO) close(fd);
    }
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // While the parent holds a write end, read() cannot report end of file and the loop below would
  // not finish.
  close(outPipe[1]);
  close(errPipe[1]);

  // Writing into a pipe whose reader has gone raises SIGPIPE; blocked here
  // (in this thread only, after the fork), it is taken back below and the
  // write fails with EPIPE instead.
  sigset_t pipeSignal, oldMask;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  size_t fed = 0;
  if (in.kind == Stdin::kPipe) {
    close(inPipe[0]);
    // A child inherits the signal mask and keeps it across exec; blocking before the fork would
    // change how the program reacts to SIGPIPE.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &oldMask);
    // A blocking write to a full pipe could deadlock: the harness waiting for the program to read,
    // the program waiting for its output to be drained.
    fcntl(inPipe[1], F_SETFL, fcntl(inPipe[1], F_GETFL) | O_NONBLOCK);
    // With nothing to send, closing at once gives the program an immediate end of file.
    if (in.source.empty()) {
      close(inPipe[1]);
      inPipe[1] = -1;
    }
  }

  Result r;
  pollfd fds[3] = {{outPipe[0], POLLIN, 0},
                   {errPipe[0], POLLIN, 0},
                   {inPipe[1], POLLOUT, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  // Counts the output pipes still open. The loop ends when both reach end of file, even if input
  // is left over. With `stdoutFile`, the first pipe ends as soon as the child has closed its
  // copies.
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    if (poll(fds, 3, -1) < 0) continue;
    for (int k = 0; k < 2; ++k) {
      // Tests for any event, not just POLLIN, since a hang-up with no data left must also lead to
      // the read that returns 0.
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      const ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[k]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[k].fd);
        fds[k].fd = -1;
        --open;
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      // When the reader has gone, poll reports an error event, and this write then fails with
      // EPIPE.
      const ssize_t n =
          write(fds[2].fd, in.source.data() + fed, in.source.size() - fed);
      // Writes may be partial: if 65536 of 100000 bytes are taken, the next write starts at offset
      // 65536.
      if (n > 0) fed += static_cast<size_t>(n);
      // EAGAIN and EINTR mean trying again later. Another error drops the remaining input without
      // failing the run; sending the last byte closes the pipe so that the program sees the end.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) ||
          fed == in.source.size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  // Must precede waitpid: a program that has closed its outputs but still reads would otherwise
  // wait for more input while the harness waits for it.
  if (fds[2].fd >= 0) close(fds[2].fd);
  if (in.kind == Stdin::kPipe) {
    const timespec now = {0, 0};
    // Takes back a pending SIGPIPE before the old mask returns, as unblocking would deliver it to
    // the harness. The zero timeout makes the call return at once when none is pending.
    while (sigtimedwait(&pipeSignal, nullptr, &now) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  }
  int status = 0;
  // Waits only after the pipes are drained, since a program blocked on a full pipe would not exit.
  waitpid(pid, &status, 0);
  // For example, exit code 1 gives 1, and death by SIGKILL (9) gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = normaliseCompileLine(r.out);
  r.err = normaliseCompileLine(r.err);  // the banner goes there with -o -
  return r;
}

std::string banner() {
  return std::string("\n") +
         "*******************************************************************\n"
         "***                     weightedPicker 2D                       "
         "***\n" +
         kCompiledPlaceholder + "\n" +
         "*******************************************************************\n"
         "\n"
         "Sampling records from two dimensions with a custom probability "
         "distribution over the second dimension.\n";
}

// Compared byte for byte, so tabs and blanks at line ends count. WP2D_BUG_EMAIL must be a string
// literal, because it is joined to its neighbours at compile time.
std::string usage() {
  return "\n"
         "*** weightedPicker 2D ***\n"
         "Usage: \n"
         "\n"
         " -h  --help\t\t\tPrints this help \n"
         " -i  --input_file [input_file_name]\tInput file \n"
         " -o  --output_file [output_file_name]\tOutput file (relative path, "
         "default: 'sampling_results.txt') \n"
         " -d  --field_delimiter [delimiter]\tField delimiter (default: tab) \n"
         " -s  --sample [number_of_sample]\tNumber of items to sample for each "
         "element of the first dimension \n"
         " -n  --noheaders\t\t\tLoad data starting directly from the first row "
         "(default: false) \n"
         "     --threads [number_of_threads]\tThreads to work with (default: "
         "the CPUs this process may use) \n"
         "     --seed [seed]\t\t\tSeed of the random sequence, 0 to 4294967295 "
         "(default: 1) \n"
         "     --replicates [number]\t\tSamples to draw, replicate r with seed "
         "+ r - 1 (default: 1) \n"
         "     --without-replacement\t\tDraw each row of a group at most once "
         "\n"
         "     --normalize\t\t\tTake the probabilities relative to their "
         "group's total \n"
         " -q  --quiet\t\t\tNo banner, progress lines or report; errors only "
         "\n"
         "     --columns [d1,d2,p]\t\tColumns to read, by header name (or "
         "number with -n true) \n"
         "\n"
         "Notes:\n"
         "\t- sorting of probabilities and usage of the Kahan summation "
         "algorithm for very precise results;\n"
         "\t- handle small probabilities up to 1.7E-308;\n"
         "\t- very fast: 15 seconds on over 2M records;\n"
         "\n"
         "Limitations:\n"
         "\t- input file must be UTF;\n"
         "\t- input file must use English locale (dots as decimal separator);\n"
         "\t- fields in the input file must not be surrounded by quotes;\n"
         "\t- output file uses a single \\n as line terminator. This shoudn't "
         "be a problem';\n"
         "\n"
         "Report any bug to " WP2D_BUG_EMAIL
         ".\n"
         "\n"
         "\n";
}

// `count` is text holding the number the program settles on, not the argument typed: for "-s
// 12abc" the tests pass "12".
std::string runLines(const std::string& dim1Header, const std::string& input,
                     const std::string& output, size_t groups,
                     const std::string& count, const std::string& dim2Header) {
  return "Loading input..\n"
         "Sorting input data by " +
         dim1Header +
         " and then prob..\n"
         "Aggregating data..\n"
         "Sampling..\n"
         "Printing output..\n"
         "\n"
         "**** Sampling report ****\n"
         "All done.\n"
         "Input file used:\t" +
         input +
         "\n"
         "Sampled pairs saved to:\t" +
         output +
         "\n"
         "Found " +
         std::to_string(groups) + " elements of " + dim1Header +
         " for which we sampled " + count + " " + dim2Header +
         " each.\n"
         "\n";
}

// One check after the write covers a failed open too, since writing to an unopened stream sets its
// error state. Binary mode keeps NUL and other bytes as given.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

// Any failure to open gives "<missing>", not just absence; an empty file gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "<missing>";
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  // readdir returns names in no particular order; sorting lets tests compare with a fixed list. A
  // directory that cannot be opened gives an empty one.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace e2e
