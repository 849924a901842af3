// End-to-end tests of how the output file replaces its target: killed runs,
// fatal signals, symbolic links, directories that take no new file, sticky
// directories and other refused renames, the input as output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "fault_env.h"

namespace {

using e2e::banner;
using e2e::readFile;
using e2e::Result;
using e2e::run;
using e2e::ScratchDir;
using e2e::writeFile;

using e2e::kFruit;
using e2e::kFruitOut;
using Names = std::vector<std::string>;

const std::vector<std::string> kFruitArgs = {"-i", "in.tsv", "-s",
                                             "2",  "-o",     "out.tsv"};
const char kPrevious[] = "previous\n";

ino_t inodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

uid_t ownerOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string linkOf(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? "<not a link>" : std::string(buffer, static_cast<size_t>(n));
}

// One group drawn three million times: 12 MB of output.
TEST(AtomicOutput, AKilledRunLeavesThePreviousFileAndNothingBeside) {
  const char input[] = "r\tp\nA\tx\t0.5\nA\ty\t0.5\n";
  // One thread: the writes are then the same from run to run (workers
  // sharing a group's draws hand in their text as it comes), so that the
  // last one counted is there to be stopped at.
  const std::vector<std::string> args = {"-i",      "in.tsv",    "-s",
                                         "3000000", "-o",        "out.tsv",
                                         "--threads", "1"};
  ScratchDir reports;
  fault::Plan counting;
  counting.report = reports / "counts";
  {
    ScratchDir dir;
    writeFile(dir / "in.tsv", input);
    ASSERT_EQ(run(args, dir.path(), fault::env(counting)).status, 0);
  }
  const long writes = fault::readReport(counting.report).counts["write"];
  ASSERT_GE(writes, 1);

  struct Case {
    const char* kind;
    long nth;
    const char* action;
    bool namedTemp;
    int signal;
  };
  std::vector<Case> cases = {
      {"sync", 1, "kill", false, SIGKILL},
      {"link", 1, "kill", false, SIGKILL},
      // A named temporary file is removed by the handler of SIGTERM.
      {"sync", 1, "term", true, SIGTERM},
  };
  // The first write, one in the middle and the last.
  for (const long n : std::set<long>{1, (writes + 1) / 2, writes}) {
    cases.push_back({"write", n, "kill", false, SIGKILL});
    cases.push_back({"write", n, "term", true, SIGTERM});
  }
  for (const auto& c : cases) {
    for (const bool existing : {true, false}) {
      SCOPED_TRACE(std::string(c.action) + " at " + c.kind + " #" +
                   std::to_string(c.nth) + (c.namedTemp ? ", named temp" : "") +
                   (existing ? ", previous output" : ", no output yet"));
      ScratchDir dir;
      writeFile(dir / "in.tsv", input);
      if (existing) writeFile(dir / "out.tsv", kPrevious);
      fault::Plan plan;
      plan.kind = c.kind;
      plan.nth = c.nth;
      plan.action = c.action;
      plan.noTmpfile = c.namedTemp;
      const Result r = run(args, dir.path(), fault::env(plan));
      EXPECT_EQ(r.status, 128 + c.signal);
      EXPECT_EQ(r.out.find("**** Sampling report ****"), std::string::npos);
      const std::string left = readFile(dir / "out.tsv");
      EXPECT_TRUE(left == (existing ? kPrevious : "<missing>"))
          << "out.tsv holds " << left.size() << " bytes";
      EXPECT_EQ(e2e::listDir(dir.path()),
                (existing ? Names{"in.tsv", "out.tsv"} : Names{"in.tsv"}));
    }
  }
}

// Core dumps off while alive, so that the signals that dump core by default
// (SIGQUIT, SIGXCPU, SIGXFSZ) leave no core file in the run directory.
class NoCoreDumps {
 public:
  NoCoreDumps() {
    getrlimit(RLIMIT_CORE, &saved_);
    struct rlimit none = saved_;
    none.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &none);
  }
  ~NoCoreDumps() { setrlimit(RLIMIT_CORE, &saved_); }
  NoCoreDumps(const NoCoreDumps&) = delete;
  NoCoreDumps& operator=(const NoCoreDumps&) = delete;

 private:
  struct rlimit saved_;
};

// Every signal that ends the process by default and that a handler can
// catch, raised while a named temporary file stands beside the target: while
// the input is read (the output is opened before that) and while the output
// is written, on the thread that works or on another one. The file is
// removed and the run ends by that signal. SIGKILL, which no handler sees,
// shows that the file was there to remove.
TEST(AtomicOutput, EveryFatalSignalRemovesANamedTemporaryFile) {
  const NoCoreDumps noCores;
  const struct {
    const char* name;
    int number;
  } signals[] = {
      {"HUP", SIGHUP},     {"INT", SIGINT},       {"QUIT", SIGQUIT},
      {"TERM", SIGTERM},   {"USR1", SIGUSR1},     {"USR2", SIGUSR2},
      {"ALRM", SIGALRM},   {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF},
      {"XCPU", SIGXCPU},   {"XFSZ", SIGXFSZ},     {"PIPE", SIGPIPE},
      {"IO", SIGIO},       {"PWR", SIGPWR},       {"STKFLT", SIGSTKFLT},
      {"RTMIN", SIGRTMIN}, {"RTMAX", SIGRTMAX},   {"KILL", SIGKILL},
  };
  for (const auto& sig : signals) {
    for (const char* during : {"read", "write"}) {
      for (const bool otherThread : {false, true}) {
        for (const bool existing : {true, false}) {
          SCOPED_TRACE(std::string("SIG") + sig.name + " at the first " +
                       during + (otherThread ? ", on another thread" : "") +
                       (existing ? ", previous output" : ", no output yet"));
          ScratchDir dir;
          writeFile(dir / "in.tsv", kFruit);
          if (existing) writeFile(dir / "out.tsv", kPrevious);
          fault::Plan plan;
          plan.kind = during;
          plan.nth = 1;
          plan.action = "signal";
          plan.signal = sig.number;
          plan.signalFromThread = otherThread;
          plan.noTmpfile = true;
          const Result r = run(kFruitArgs, dir.path(), fault::env(plan));
          EXPECT_EQ(r.status, 128 + sig.number);
          EXPECT_EQ(r.out.find("**** Sampling report ****"), std::string::npos);
          EXPECT_EQ(readFile(dir / "out.tsv"),
                    existing ? kPrevious : "<missing>");
          Names want = existing ? Names{"in.tsv", "out.tsv"} : Names{"in.tsv"};
          Names left = e2e::listDir(dir.path());
          if (sig.number == SIGKILL) {
            ASSERT_EQ(left.size(), want.size() + 1);
            EXPECT_EQ(left.front().rfind(".out.tsv.wp2d-", 0), 0u)
                << left.front();
            left.erase(left.begin());
          }
          EXPECT_EQ(left, want);
        }
      }
    }
  }
}

// Restores a signal's action on destruction.
class SavedSignal {
 public:
  explicit SavedSignal(int sig) : sig_(sig) { sigaction(sig, nullptr, &old_); }
  ~SavedSignal() { sigaction(sig_, &old_, nullptr); }
  SavedSignal(const SavedSignal&) = delete;
  SavedSignal& operator=(const SavedSignal&) = delete;

 private:
  int sig_;
  struct sigaction old_;
};

// A signal ignored by whoever started the run (nohup, a shell's trap '' ...)
// stays ignored: the run completes.
TEST(AtomicOutput, ASignalTheCallerIgnoresStaysIgnored) {
  for (const int sig : {SIGHUP, SIGINT, SIGUSR1, SIGPIPE, SIGXFSZ}) {
    SCOPED_TRACE(sig);
    const SavedSignal saved(sig);
    // The run inherits the ignored action through fork and exec.
    ASSERT_NE(signal(sig, SIG_IGN), SIG_ERR);
    for (const bool otherThread : {false, true}) {
      ScratchDir dir;
      writeFile(dir / "in.tsv", kFruit);
      writeFile(dir / "out.tsv", kPrevious);
      fault::Plan plan;
      plan.kind = "write";
      plan.nth = 1;
      plan.action = "signal";
      plan.signal = sig;
      plan.signalFromThread = otherThread;
      plan.noTmpfile = true;
      const Result r = run(kFruitArgs, dir.path(), fault::env(plan));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(readFile(dir / "out.tsv"), kFruitOut);
      EXPECT_EQ(e2e::listDir(dir.path()), (Names{"in.tsv", "out.tsv"}));
    }
  }
}

// A run that fails while it reads the input leaves the target as it was,
// whichever way it would have been written: the output is open by then, but
// an in-place target is emptied only when writing starts.
TEST(AtomicOutput, ATargetKeepsItsContentWhenLoadingFails) {
  const std::string previous(5000, 'x');
  const std::string badLine =
      "Error: in.tsv, line 3: found 1 field, but a data line needs 3 (first "
      "dimension, second dimension, probability); the field delimiter is "
      "tab: if the file uses another, give it with -d\n";
  const struct {
    const char* name;
    bool namedTemp, inPlace, readError;
  } cases[] = {
      {"unnamed temp, bad line", false, false, false},
      {"named temp, bad line", true, false, false},
      {"in place, bad line", false, true, false},
      {"in place, read error", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    writeFile(dir / "in.tsv", "r\tp\nA\tx\t1\nA x 1\nB\ty\t1\n");
    writeFile(dir / "out.tsv", previous);
    const ino_t inode = inodeOf(dir / "out.tsv");
    fault::Plan plan;
    plan.noTmpfile = c.namedTemp;
    plan.noNewFiles = c.inPlace;
    if (c.readError) {
      plan.kind = "read";
      plan.nth = 1;
    }
    const Result r = run(kFruitArgs, dir.path(), fault::env(plan));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner() + "Loading input..\n");
    EXPECT_EQ(r.err, c.readError ? "Error: reading the input file in.tsv "
                                   "failed: Input/output error\n"
                                 : badLine);
    EXPECT_TRUE(readFile(dir / "out.tsv") == previous);
    EXPECT_EQ(inodeOf(dir / "out.tsv"), inode);
    EXPECT_EQ(e2e::listDir(dir.path()), (Names{"in.tsv", "out.tsv"}));
  }
}

// A directory that takes no new file: an existing target that may be written
// is written in place (the same inode), a new one cannot be made. The
// refusal is simulated for root, whom permission bits do not stop; as
// another user the same runs go against a real read-only directory too.
TEST(AtomicOutput, ADirectoryThatTakesNoNewFileIsWrittenInPlace) {
  std::vector<bool> simulations = {true};
  if (geteuid() != 0) simulations.push_back(false);
  for (const bool simulated : simulations) {
    SCOPED_TRACE(simulated ? "simulated" : "read-only directory");
    ScratchDir dir;
    writeFile(dir / "in.tsv", kFruit);
    writeFile(dir / "out.tsv", std::string(5000, 'x'));
    writeFile(dir / "data.tsv", kFruit);
    const ino_t outInode = inodeOf(dir / "out.tsv");
    fault::Plan plan;
    plan.noNewFiles = simulated;
    const std::vector<std::string> env = simulated ? fault::env(plan) : Names{};
    if (!simulated) {
      ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    }

    Result r = run(kFruitArgs, dir.path(), env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir / "out.tsv"), kFruitOut);
    EXPECT_EQ(inodeOf(dir / "out.tsv"), outInode);

    // The input as its own output, in place: read before it is truncated.
    r = run({"-i", "data.tsv", "-s", "2", "-o", "data.tsv"}, dir.path(), env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir / "data.tsv"), kFruitOut);

    r = run({"-i", "in.tsv", "-s", "2", "-o", "new.tsv"}, dir.path(), env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: file could not be opened for writing\n");
    EXPECT_EQ(e2e::listDir(dir.path()),
              (Names{"data.tsv", "in.tsv", "out.tsv"}));
  }
}

// The output as the input, on every way of writing it.
TEST(AtomicOutput, TheInputCanBeItsOwnOutput) {
  const struct {
    const char* name;
    bool namedTemp, inPlace, readInput;
  } cases[] = {
      {"unnamed temp", false, false, false},
      {"named temp", true, false, false},
      {"in place", false, true, false},
      {"in place, input read", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    writeFile(dir / "data.tsv", kFruit);
    fault::Plan plan;
    plan.noTmpfile = c.namedTemp;
    plan.noNewFiles = c.inPlace;
    plan.noMmap = c.readInput;
    const Result r = run({"-i", "data.tsv", "-s", "2", "-o", "data.tsv"},
                         dir.path(), fault::env(plan));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir / "data.tsv"), kFruitOut);
    EXPECT_EQ(e2e::listDir(dir.path()), Names{"data.tsv"});
  }
}

// A symbolic link as the output: the file it points to is replaced (or
// made), with its permission bits; the link stays as it was.
TEST(AtomicOutput, ASymlinkedTargetIsReplacedThroughTheLink) {
  const struct {
    const char* name;
    std::string link;         // what out.tsv points to
    std::string destination;  // the file replaced, relative to the run dir
    bool destinationExists;
  } cases[] = {
      {"relative, same directory", "real.tsv", "real.tsv", true},
      {"relative, other directory", "sub/real.tsv", "sub/real.tsv", true},
      {"to a link to a file", "hop", "sub/real.tsv", true},
      {"dangling", "sub/new.tsv", "sub/new.tsv", false},
  };
  for (const bool namedTemp : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (namedTemp ? ", named temp" : ""));
      ScratchDir dir;
      ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
      writeFile(dir / "in.tsv", kFruit);
      writeFile(dir / "real.tsv", kPrevious);
      writeFile(dir / "sub/real.tsv", kPrevious);
      chmod((dir / "real.tsv").c_str(), 0604);
      chmod((dir / "sub/real.tsv").c_str(), 0604);
      ASSERT_EQ(symlink("sub/real.tsv", (dir / "hop").c_str()), 0);
      ASSERT_EQ(symlink(c.link.c_str(), (dir / "out.tsv").c_str()), 0);
      fault::Plan plan;
      plan.noTmpfile = namedTemp;
      const Result r = run(kFruitArgs, dir.path(), fault::env(plan));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(linkOf(dir / "out.tsv"), c.link);
      EXPECT_EQ(readFile(dir / c.destination), kFruitOut);
      if (c.destinationExists) {
        EXPECT_EQ(modeOf(dir / c.destination), 0604u);
      }
      EXPECT_EQ(e2e::listDir(dir / "sub"),
                (c.destinationExists ? Names{"real.tsv"}
                                     : Names{"new.tsv", "real.tsv"}));
      // An absolute link to the same destination.
      ASSERT_EQ(unlink((dir / "out.tsv").c_str()), 0);
      writeFile(dir / c.destination, kPrevious);
      ASSERT_EQ(
          symlink((dir / c.destination).c_str(), (dir / "out.tsv").c_str()), 0);
      EXPECT_EQ(run(kFruitArgs, dir.path(), fault::env(plan)).status, 0);
      EXPECT_EQ(readFile(dir / c.destination), kFruitOut);
      EXPECT_EQ(linkOf(dir / "out.tsv"), dir / c.destination);
    }
  }
}

// Runs the program in `cwd` with its standard output sent to the file
// `outPath` (as a shell's "> outPath" does); returns the exit status.
int runWithStdoutTo(const std::vector<std::string>& args,
                    const std::string& cwd, const std::string& outPath) {
  std::vector<std::string> store = {WP2D_EXE};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || dup2(out, STDOUT_FILENO) < 0 || chdir(cwd.c_str()) != 0) {
      _exit(126);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// "-o /dev/stdout > file": the output goes through standard output, between
// the progress lines and the report, as on a terminal or a pipe; the file is
// neither replaced nor truncated under the stream.
TEST(AtomicOutput, StandardOutputRedirectedToAFileTakesTheOutputInOrder) {
  ScratchDir dir;
  writeFile(dir / "in.tsv", kFruit);
  for (const char* target : {"/dev/stdout", "all.txt"}) {
    SCOPED_TRACE(target);
    const int status = runWithStdoutTo(
        {"-i", "in.tsv", "-s", "2", "-o", target}, dir.path(), dir / "all.txt");
    EXPECT_EQ(status, 0);
    const std::string all = readFile(dir / "all.txt");
    const size_t start = all.find("Loading input..\n");
    ASSERT_NE(start, std::string::npos) << all;
    EXPECT_EQ(all.substr(start),
              std::string("Loading input..\n"
                          "Sorting input data by region and then prob..\n"
                          "Aggregating data..\n"
                          "Sampling..\n"
                          "Printing output..\n") +
                  kFruitOut +
                  "\n**** Sampling report ****\nAll done.\n"
                  "Input file used:\tin.tsv\n"
                  "Sampled pairs saved to:\t" +
                  target +
                  "\nFound 2 elements of region for which we sampled 2 "
                  "product each.\n\n");
    EXPECT_EQ(e2e::listDir(dir.path()), (Names{"all.txt", "in.tsv"}));
  }
}

// A target name of 250 bytes still leaves room for the temporary name.
TEST(AtomicOutput, ALongTargetNameIsReplaced) {
  const std::string name = std::string(246, 'n') + ".tsv";
  for (const bool namedTemp : {false, true}) {
    SCOPED_TRACE(namedTemp ? "named temp" : "unnamed temp");
    ScratchDir dir;
    writeFile(dir / "in.tsv", kFruit);
    writeFile(dir / name, kPrevious);
    fault::Plan plan;
    plan.noTmpfile = namedTemp;
    const Result r = run({"-i", "in.tsv", "-s", "2", "-o", name}, dir.path(),
                         fault::env(plan));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir / name), kFruitOut);
    EXPECT_EQ(e2e::listDir(dir.path()), (Names{"in.tsv", name}));
  }
}

// How many pages of the file behind fd the page cache holds.
size_t cachedPages(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return 0;
  const auto size = static_cast<size_t>(st.st_size);
  void* const m = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) return 0;
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((size + page - 1) / page);
  size_t n = 0;
  if (::mincore(m, size, resident.data()) == 0) {
    for (const unsigned char r : resident) n += r & 1;
  }
  ::munmap(m, size);
  return n;
}

// Opens `path`, has it reach the disk (dirty pages are not dropped) and
// reads it through, so that its pages are cached.
int openCached(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fdatasync(fd) != 0) return fd;
  char buffer[1 << 16];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
  return fd;
}

// The file a run replaces has its cached pages dropped while the run goes
// on, small or large (the test holds it open, so that the rename frees
// nothing itself).
TEST(AtomicOutput, TheReplacedFilesCachedPagesAreDropped) {
  ScratchDir probeDir;
  writeFile(probeDir / "probe", std::string(1 << 20, 'p'));
  const int probe = openCached(probeDir / "probe");
  ASSERT_GE(probe, 0);
  (void)::posix_fadvise(probe, 0, 0, POSIX_FADV_DONTNEED);
  const bool dropsHere = cachedPages(probe) == 0;
  ::close(probe);
  if (!dropsHere) GTEST_SKIP() << "this file system keeps its cached pages";

  const struct {
    const char* name;
    size_t bytes;
  } cases[] = {
      {"small file", size_t{1} << 20},
      {"large file, on a thread", size_t{20} << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    writeFile(dir / "in.tsv", kFruit);
    writeFile(dir / "out.tsv", std::string(c.bytes, 'o'));
    const int old = openCached(dir / "out.tsv");
    ASSERT_GE(old, 0);
    ASSERT_GT(cachedPages(old), 0u);
    const Result r = run(kFruitArgs, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir / "out.tsv"), kFruitOut);
    EXPECT_EQ(cachedPages(old), 0u);
    ::close(old);
  }
}

// A file this user may not write is refused, not replaced behind its
// permission bits. (Root may write any file.)
TEST(AtomicOutput, AFileThatMayNotBeWrittenIsRefused) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write a read-only file";
  ScratchDir dir;
  writeFile(dir / "in.tsv", kFruit);
  writeFile(dir / "out.tsv", kPrevious);
  ASSERT_EQ(chmod((dir / "out.tsv").c_str(), 0444), 0);
  const Result r = run(kFruitArgs, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: file could not be opened for writing\n");
  EXPECT_EQ(readFile(dir / "out.tsv"), kPrevious);
}

// Passing the file size limit is a failed write (EFBIG), not a death by
// the SIGXFSZ the kernel sends then, and the previous file stays; a named
// temporary file is removed. (SIGXFSZ sent by anyone else ends the run: see
// EveryFatalSignalRemovesANamedTemporaryFile.)
TEST(AtomicOutput, TheFileSizeLimitIsAWriteError) {
  const NoCoreDumps noCores;
  for (const bool namedTemp : {false, true}) {
    SCOPED_TRACE(namedTemp ? "named temp" : "unnamed temp");
    ScratchDir dir;
    writeFile(dir / "in.tsv", "r\tp\nA\tx\t1\n");
    writeFile(dir / "out.tsv", kPrevious);
    fault::Plan plan;
    plan.noTmpfile = namedTemp;
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const Result r = run({"-i", "in.tsv", "-s", "1000000", "-o", "out.tsv"},
                         dir.path(), fault::env(plan));
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: writing the output file out.tsv failed: File too large; "
              "the file was left as it was\n");
    EXPECT_EQ(readFile(dir / "out.tsv"), kPrevious);
    EXPECT_EQ(e2e::listDir(dir.path()), (Names{"in.tsv", "out.tsv"}));
  }
}

// Runs `argv` (a full command) in `cwd`, its standard output and error
// captured through files; the output is not normalised.
Result runCommand(const std::vector<std::string>& command,
                  const std::string& cwd) {
  ScratchDir capture;
  const std::string outPath = capture / "out", errPath = capture / "err";
  std::vector<std::string> store = command;
  std::vector<char*> argv;
  for (std::string& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 ||
        dup2(err, STDERR_FILENO) < 0 || chdir(cwd.c_str()) != 0) {
      _exit(126);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Result r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  return r;
}

// The program and its arguments after `prefix`.
std::vector<std::string> toolCommand(std::vector<std::string> prefix,
                                     const std::vector<std::string>& args) {
  prefix.push_back(WP2D_EXE);
  prefix.insert(prefix.end(), args.begin(), args.end());
  return prefix;
}

// The first of `names` found in the usual program directories, or "".
std::string findProgram(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
      const std::string path = std::string(dir) + "/" + name;
      if (access(path.c_str(), X_OK) == 0) return path;
    }
  }
  return "";
}

constexpr uid_t kNobody = 65534;

// A command prefix that runs what follows as the user nobody (uid and gid
// 65534, no supplementary groups, no capabilities); empty where this process
// may not change its user or neither setpriv nor runuser is there.
std::vector<std::string> asNobody() {
  if (geteuid() != 0) return {};
  if (const std::string setpriv = findProgram({"setpriv"}); !setpriv.empty()) {
    return {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  if (const std::string runuser = findProgram({"runuser"}); !runuser.empty()) {
    return {runuser, "-u", "nobody", "--"};
  }
  return {};
}

// A file of another user, writable by everyone, in a sticky directory (mode
// 1777, as /tmp): this user may write it but a rename may not replace it, so
// it is written in place, decided when the output is opened. It used to fail
// only at the final rename ("Operation not permitted"), after all the work.
// The runs are made as nobody; root's files are the other user's.
TEST(AtomicOutput, AnotherUsersFileInAStickyDirectoryIsWrittenInPlace) {
  const std::vector<std::string> nobody = asNobody();
  if (nobody.empty()) {
    GTEST_SKIP() << "needs root and setpriv or runuser, to run as nobody";
  }
  ScratchDir dir;
  // Reachable by nobody: the scratch directory is made private.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "pub").c_str(), 0755), 0);
  ASSERT_EQ(chmod((dir / "pub").c_str(), 01777), 0);
  writeFile(dir / "in.tsv", kFruit);
  writeFile(dir / "bad.tsv", "r\tp\nA\tx\t1\nA x 1\n");
  for (const char* input : {"in.tsv", "bad.tsv"}) {
    ASSERT_EQ(chmod((dir / input).c_str(), 0644), 0);
  }
  const Result reach = runCommand(toolCommand(nobody, {"-h"}),
                                  dir.path());  // prints the usage: status 1
  if (reach.status != 1 ||
      runCommand(
          toolCommand(nobody, {"-i", "in.tsv", "-s", "0", "-o", "/dev/null"}),
          dir.path())
              .status != 0) {
    GTEST_SKIP() << "nobody cannot reach " << dir.path() << " or " << WP2D_EXE
                 << " (mind the permissions of TMPDIR and the build tree)";
  }

  const std::string target = dir / "pub/out.tsv";
  const struct {
    const char* name;
    bool existing;
    uid_t owner;  // of an existing target
    mode_t mode;
    const char* input;
    bool inPlace;  // the same file (inode) afterwards
    int status;
    std::string err;
    std::string content;  // afterwards
  } cases[] = {
      {"root's file, mode 666", true, 0, 0666, "in.tsv", true, 0, "",
       kFruitOut},
      {"root's file, mode 666, loading fails", true, 0, 0666, "bad.tsv", true,
       1,
       "Error: bad.tsv, line 3: found 1 field, but a data line needs 3 (first "
       "dimension, second dimension, probability); the field delimiter is "
       "tab: if the file uses another, give it with -d\n",
       kPrevious},
      {"root's file, mode 644", true, 0, 0644, "in.tsv", true, 1,
       "Error: file could not be opened for writing\n", kPrevious},
      {"nobody's own file: replaced", true, kNobody, 0644, "in.tsv", false, 0,
       "", kFruitOut},
      {"a new file", false, 0, 0, "in.tsv", false, 0, "", kFruitOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(target.c_str());
    ino_t inode = 0;
    if (c.existing) {
      writeFile(target, kPrevious);
      ASSERT_EQ(chown(target.c_str(), c.owner, c.owner), 0);
      ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
      inode = inodeOf(target);
    }
    const Result r = runCommand(
        toolCommand(nobody, {"-i", c.input, "-s", "2", "-o", "pub/out.tsv"}),
        dir.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(readFile(target), c.content);
    if (c.existing) {
      EXPECT_EQ(inodeOf(target) == inode, c.inPlace);
      EXPECT_EQ(modeOf(target), c.mode);
    }
    EXPECT_EQ(ownerOf(target), c.existing ? c.owner : kNobody);
    EXPECT_EQ(e2e::listDir(dir / "pub"), Names{"out.tsv"});
  }
}

// Sets or clears the append-only attribute; false where that is not
// possible (not root, or a file system without it).
bool setAppendOnly(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
    ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// Append-only while alive.
class AppendOnly {
 public:
  explicit AppendOnly(std::string path)
      : path_(std::move(path)), set_(setAppendOnly(path_, true)) {}
  ~AppendOnly() {
    if (set_) setAppendOnly(path_, false);
  }
  AppendOnly(const AppendOnly&) = delete;
  AppendOnly& operator=(const AppendOnly&) = delete;
  bool set() const { return set_; }

 private:
  std::string path_;
  bool set_;
};

// Other refusals of the final rename are found when the output is opened,
// before any work: an append-only target can be neither replaced nor
// written, so the run ends at once; an append-only directory keeps its
// entries, so its writable file is written in place. Both used to fail at
// the final rename ("Operation not permitted") after all the work.
TEST(AtomicOutput, AppendOnlyTargetsAndDirectoriesAreDecidedAtOpen) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  writeFile(dir / "in.tsv", kFruit);
  writeFile(dir / "out.tsv", kPrevious);
  writeFile(dir / "sub/out.tsv", kPrevious);
  const ino_t inode = inodeOf(dir / "sub/out.tsv");
  {
    const AppendOnly appendOnly(dir / "out.tsv");
    if (!appendOnly.set()) {
      GTEST_SKIP() << "cannot make a file append-only here (needs root and a "
                      "file system with the attribute)";
    }
    const Result r = run(kFruitArgs, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner() + "Loading input..\n");
    EXPECT_EQ(r.err, "Error: file could not be opened for writing\n");
    EXPECT_EQ(readFile(dir / "out.tsv"), kPrevious);
  }
  {
    const AppendOnly appendOnly(dir / "sub");
    ASSERT_TRUE(appendOnly.set());
    const Result r =
        run({"-i", "in.tsv", "-s", "2", "-o", "sub/out.tsv"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir / "sub/out.tsv"), kFruitOut);
    EXPECT_EQ(inodeOf(dir / "sub/out.tsv"), inode);
    EXPECT_EQ(e2e::listDir(dir / "sub"), Names{"out.tsv"});
  }
}

// A file mounted over the target (a bind mount, in a mount namespace of the
// run's own) cannot be renamed over (EBUSY): it is written in place, so the
// mounted file takes the output and the file beneath stays. It used to fail
// at the final rename ("Device or resource busy").
TEST(AtomicOutput, AMountedTargetIsWrittenInPlace) {
  const std::string unshare = findProgram({"unshare"});
  if (geteuid() != 0 || unshare.empty()) {
    GTEST_SKIP() << "needs root and unshare to bind-mount a file";
  }
  ScratchDir dir;
  writeFile(dir / "in.tsv", kFruit);
  writeFile(dir / "out.tsv", kPrevious);
  writeFile(dir / "mounted.tsv", "mounted\n");
  const std::vector<std::string> mounted = {
      unshare,
      "--mount",
      "--propagation",
      "private",
      "/bin/sh",
      "-c",
      "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"",
      "sh",
      "mounted.tsv",
      "out.tsv"};
  if (runCommand(toolCommand(mounted, {"-h"}), dir.path()).status != 1) {
    GTEST_SKIP() << "cannot bind-mount in a mount namespace here";
  }
  const Result r = runCommand(toolCommand(mounted, kFruitArgs), dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(dir / "mounted.tsv"), kFruitOut);
  EXPECT_EQ(readFile(dir / "out.tsv"), kPrevious);
  EXPECT_EQ(e2e::listDir(dir.path()),
            (Names{"in.tsv", "mounted.tsv", "out.tsv"}));
}

}  // namespace
