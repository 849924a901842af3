// End-to-end tests of what only a run of several processes (MPI) can show:
// processes without a line, inputs no process but the first could read,
// and faults on one process. The end-to-end tables themselves run at 1 to 4
// processes through WP2D_E2E_WRAPPER, and mpi_compare checks seeded random
// inputs (tests/CMakeLists.txt).
//
// The tool started alone is the run of one process; under the launcher
// (WP2D_MPIRUN, blank-separated words, then WP2D_MPI_NUMPROC_FLAG and the
// count) the run of several.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_harness.h"

namespace {

using e2e::readFile;
using e2e::Result;
using e2e::ScratchDir;
using e2e::writeFile;

// The command of a run of `n` processes; `exports` ("NAME=value") go to
// the processes only, not to the launcher.
std::vector<std::string> processes(
    unsigned n, const std::vector<std::string>& exports = {}) {
  std::vector<std::string> words;
  std::istringstream in(WP2D_MPIRUN);
  for (std::string w; in >> w;) words.push_back(w);
  for (const std::string& e : exports) words.insert(words.end(), {"-x", e});
  words.insert(words.end(),
               {WP2D_MPI_NUMPROC_FLAG, std::to_string(n), WP2D_EXE});
  return words;
}

const std::vector<std::string> kAlone = {WP2D_EXE};

// Everything a run leaves in `dir` but the input files, as text.
std::string outcome(const Result& r, const ScratchDir& dir) {
  std::string all = std::string("status ") + std::to_string(r.status) +
                    "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
  for (const std::string& name : e2e::listDir(dir.path())) {
    if (name.rfind("in", 0) == 0) continue;
    all += "--- file " + name + "\n" + readFile(dir / name);
  }
  return all;
}

// Groups of ten rows scattered over the whole file, so that every process
// reads rows of most groups.
std::string scattered(int groups) {
  std::string text = "group\tvalue\tp\n";
  for (int i = 0; i < groups * 10; ++i) {
    const int g = (i * 7919) % groups;
    text += std::string("g") + std::to_string(g) + "\tv" + std::to_string(i) +
            "\t0.1\n";
  }
  return text;
}

// What a run of one process makes of scattered(200) with `args`, as
// outcome() puts it.
std::string aloneOnScattered(const std::vector<std::string>& args) {
  ScratchDir reference;
  writeFile(reference / "in.tsv", scattered(200));
  return outcome(e2e::runCommand(kAlone, args, reference.path()), reference);
}

TEST(Mpi, MoreProcessesThanLines) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> extra;
  } cases[] = {
      {"empty file", "", {}},
      {"header only", "region\tproduct\n", {}},
      {"header without a line feed", "region\tproduct", {}},
      {"one data line", "region\tproduct\nnorth\tplum\t1\n", {}},
      {"one line, no header", "north\tplum\t1", {"-n", "true"}},
      {"empty lines", "\n\n\n", {"-n", "true"}},
      {"one bad line", "region\tproduct\nnorth\n", {}},
      {"carriage returns alone", "r\tp\rn\tx\t1\r", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-i", "in.tsv", "-s",
                                     "2",  "-o",     "out.tsv"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::string want;
    {
      ScratchDir dir;
      writeFile(dir / "in.tsv", c.text);
      want = outcome(e2e::runCommand(kAlone, args, dir.path()), dir);
    }
    for (const unsigned n : {3u, 6u}) {
      ScratchDir dir;
      writeFile(dir / "in.tsv", c.text);
      EXPECT_EQ(outcome(e2e::runCommand(processes(n), args, dir.path()), dir),
                want)
          << n << " processes";
    }
  }
}

TEST(Mpi, InputsThatOneProcessAloneCanReadAreRefused) {
  ScratchDir dir;
  const std::string notRegular =
      " is not a regular file: a run of 2 processes reads its input in 2 "
      "parts, so it cannot read standard input, a pipe or a device; give it "
      "a file, or run one process\n";
  const auto compressed = [](const std::string& format) {
    return " is compressed with " + format +
           ": a run of 2 processes reads its input in 2 parts and cannot "
           "decompress it; decompress it first, or run one process\n";
  };
  writeFile(dir / "in.gz", std::string("\x1F\x8B\x08\x00rest", 8));
  writeFile(dir / "in.zst", std::string("\x28\xB5\x2F\xFDrest", 8));
  writeFile(dir / "in.xz", std::string("\xFD\x37\x7A\x58\x5A\x00rest", 10));
  writeFile(dir / "in.bz2", "BZh91AY&SYrest");
  struct Case {
    std::string input;
    std::string err;
  };
  std::vector<Case> cases = {
      {"-", "Error: -" + notRegular},
      {"/dev/stdin", "Error: /dev/stdin" + notRegular},
      // What one process refuses as well, refused the same way.
      {"missing.tsv", "Error: input file could not be opened\n"},
  };
  // The formats this build can read (the others one process refuses too).
#if defined(WP2D_HAVE_ISAL) || defined(WP2D_HAVE_ZLIB)
  cases.push_back({"in.gz", "Error: in.gz" + compressed("gzip")});
#endif
#if defined(WP2D_HAVE_ZSTD)
  cases.push_back({"in.zst", "Error: in.zst" + compressed("zstd")});
#endif
#if defined(WP2D_HAVE_LZMA)
  cases.push_back({"in.xz", "Error: in.xz" + compressed("xz")});
#endif
#if defined(WP2D_HAVE_BZIP2)
  cases.push_back({"in.bz2", "Error: in.bz2" + compressed("bzip2")});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Result r = e2e::runCommand(
        processes(2), {"-i", c.input, "-s", "2", "-o", "out.tsv"}, dir.path());
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, e2e::banner() + "Loading input..\n");
    EXPECT_FALSE(e2e::exists(dir / "out.tsv"));
  }
  EXPECT_EQ(e2e::listDir(dir.path()),
            std::vector<std::string>({"in.bz2", "in.gz", "in.xz", "in.zst"}));
}

// A run that fails cleanly: status 1, the one error line, no report, the
// old output in place and nothing left beside it.
void expectCleanFailure(const Result& r, const ScratchDir& dir,
                        const std::string& err) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.out.find("Sampling report"), std::string::npos) << r.out;
  EXPECT_EQ(readFile(dir / "out.tsv"), "old output\n");
  EXPECT_EQ(e2e::listDir(dir.path()),
            std::vector<std::string>({"in.tsv", "out.tsv"}));
}

TEST(Mpi, AFailedReadOnOneProcessKeepsTheOldOutput) {
  const std::vector<std::string> args = {"-i", "in.tsv", "-s",
                                         "3",  "-o",     "out.tsv"};
  const std::string normal = aloneOnScattered(args);
  // Each read of the input by process 2 in turn; a read whose failure the
  // run does not depend on (a sample of the keys) may pass unnoticed.
  int failed = 0;
  for (int nth = 1; nth <= 6; ++nth) {
    SCOPED_TRACE(std::string("read ") + std::to_string(nth));
    ScratchDir dir;
    writeFile(dir / "in.tsv", scattered(200));
    writeFile(dir / "out.tsv", "old output\n");
    const Result r = e2e::runCommand(
        processes(3, {"LD_PRELOAD=" WP2D_FAULT_SHIM}), args, dir.path(),
        {"WP2D_FI_KIND=read", std::string("WP2D_FI_NTH=") + std::to_string(nth),
         "WP2D_FI_RANK=2", "WP2D_FI_PATH=*in.tsv"});
    if (r.status == 0) {
      EXPECT_EQ(outcome(r, dir), normal);
      continue;
    }
    ++failed;
    expectCleanFailure(
        r, dir,
        "Error: reading the input file in.tsv failed: Input/output error\n");
  }
  EXPECT_GT(failed, 0);
}

TEST(Mpi, AFailedWriteOnOneProcessKeepsTheOldOutput) {
  const struct {
    std::vector<std::string> fault;
    std::string reason;
  } cases[] = {
      {{"WP2D_MPI_FAULT=write", "WP2D_MPI_FAULT_RANK=1"},
       "No space left on device"},
      {{"WP2D_MPI_FAULT=write", "WP2D_MPI_FAULT_RANK=0",
        "WP2D_MPI_FAULT_CLASS=io"},
       "Input/output error"},
      {{"WP2D_MPI_FAULT=sync", "WP2D_MPI_FAULT_RANK=2"},
       "No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault[0] + " " + c.fault[1]);
    ScratchDir dir;
    writeFile(dir / "in.tsv", scattered(200));
    writeFile(dir / "out.tsv", "old output\n");
    const Result r = e2e::runCommand(
        processes(3, {"LD_PRELOAD=" WP2D_MPI_FAULT_SHIM}),
        {"-i", "in.tsv", "-s", "3", "-o", "out.tsv"}, dir.path(), c.fault);
    expectCleanFailure(r, dir,
                       "Error: writing the output file out.tsv failed: " +
                           c.reason + "; the file was left as it was\n");
  }
}

// A write that the MPI-IO layer takes for complete although it wrote only
// part of its bytes (Open MPI's OMPIO does that on a full disk) is found
// when each process reads its slice back, and written again.
TEST(Mpi, AWriteCutShortIsFoundAndMadeWhole) {
  const std::vector<std::string> args = {"-i", "in.tsv", "-s",
                                         "3",  "-o",     "out.tsv"};
  const std::string want = aloneOnScattered(args);
  ScratchDir dir;
  writeFile(dir / "in.tsv", scattered(200));
  const Result r = e2e::runCommand(
      processes(3, {"LD_PRELOAD=" WP2D_FAULT_SHIM}), args, dir.path(),
      {"WP2D_FI_KIND=write", "WP2D_FI_NTH=1", "WP2D_FI_ACTION=short",
       "WP2D_FI_PATH=*/.out.tsv.wp2d-mpi-*-0"});
  EXPECT_EQ(outcome(r, dir), want);
}

TEST(Mpi, AProcessKilledMidwayLeavesTheTargetAsItWas) {
  ScratchDir dir;
  writeFile(dir / "in.tsv", scattered(200));
  writeFile(dir / "out.tsv", "old output\n");
  const Result r =
      e2e::runCommand(processes(3, {"LD_PRELOAD=" WP2D_FAULT_SHIM}),
                      {"-i", "in.tsv", "-s", "3", "-o", "out.tsv"}, dir.path(),
                      {"WP2D_FI_KIND=read", "WP2D_FI_NTH=4", "WP2D_FI_RANK=1",
                       "WP2D_FI_PATH=*in.tsv", "WP2D_FI_ACTION=kill"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out.find("Sampling report"), std::string::npos) << r.out;
  EXPECT_EQ(readFile(dir / "out.tsv"), "old output\n");
}

// Process 0 killed where it would rename the temporary file: the file is
// left, named as documented, and holds every process's slice in order.
TEST(Mpi, TheSlicesMeetInOneTemporaryFileBesideTheTarget) {
  const std::vector<std::string> args = {"-i", "in.tsv",  "-s",           "3",
                                         "-o", "out.tsv", "--replicates", "2"};
  std::string want;
  {
    ScratchDir dir;
    writeFile(dir / "in.tsv", scattered(300));
    ASSERT_EQ(e2e::runCommand(kAlone, args, dir.path()).status, 0);
    want = readFile(dir / "out.tsv");
  }
  ScratchDir dir;
  writeFile(dir / "in.tsv", scattered(300));
  writeFile(dir / "out.tsv", "old output\n");
  const Result r = e2e::runCommand(
      processes(3, {"LD_PRELOAD=" WP2D_FAULT_SHIM}), args, dir.path(),
      {"WP2D_FI_KIND=rename", "WP2D_FI_NTH=1", "WP2D_FI_RANK=0",
       "WP2D_FI_ACTION=kill"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(readFile(dir / "out.tsv"), "old output\n");
  const std::vector<std::string> names = e2e::listDir(dir.path());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_TRUE(
      std::regex_match(names[0], std::regex(R"(\.out\.tsv\.wp2d-mpi-\d+-0)")))
      << names[0];
  EXPECT_EQ(readFile(dir / names[0]), want);
}

}  // namespace
