// End-to-end tests of how the output file replaces its target: killed runs,
// symbolic links, directories that take no new file, the input as output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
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

using e2e::readFile;
using e2e::Result;
using e2e::run;
using e2e::ScratchDir;
using e2e::writeFile;

const char kFruit[] =
    "region\tproduct\n"
    "south\tkiwi\t1\n"
    "north\tplum\t0.5\n"
    "north\tapple\t0.2\n"
    "north\tpear\t0.3\n";
const char kFruitOut[] =
    "region\tproduct\nnorth\tplum\nnorth\tpear\nsouth\tkiwi\nsouth\tkiwi\n";
using Names = std::vector<std::string>;

const std::vector<std::string> kFruitArgs = {"-i", "in.tsv", "-s",
                                             "2",  "-o",     "out.tsv"};
const char kPrevious[] = "previous\n";

ino_t inodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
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
  const std::vector<std::string> args = {"-i",      "in.tsv", "-s",
                                         "3000000", "-o",     "out.tsv"};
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
// SIGXFSZ, and the previous file stays.
TEST(AtomicOutput, TheFileSizeLimitIsAWriteError) {
  ScratchDir dir;
  writeFile(dir / "in.tsv", "r\tp\nA\tx\t1\n");
  writeFile(dir / "out.tsv", kPrevious);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const Result r =
      run({"-i", "in.tsv", "-s", "1000000", "-o", "out.tsv"}, dir.path());
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: writing the output file out.tsv failed: File too large; "
            "the file was left as it was\n");
  EXPECT_EQ(readFile(dir / "out.tsv"), kPrevious);
  EXPECT_EQ(e2e::listDir(dir.path()), (Names{"in.tsv", "out.tsv"}));
}

}  // namespace
