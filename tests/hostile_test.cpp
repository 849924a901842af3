// End-to-end runs on hostile and extreme inputs, generated at test time:
// huge lines and names, nothing but delimiters, random bytes, a million
// groups, absurd draw counts, FIFOs, and files that vanish or shrink while
// the run reads them. Each has one clear outcome.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"
#include "fault_env.h"

namespace {

using e2e::banner;
using e2e::readFile;
using e2e::Result;
using e2e::run;
using e2e::runLines;
using e2e::ScratchDir;
using e2e::writeFile;

const char kReportLine[] = "**** Sampling report ****";

// Compares large texts without printing them.
void expectSame(const std::string& got, const std::string& want,
                const std::string& what) {
  EXPECT_TRUE(got == want) << what << ": " << got.size() << " bytes, expected "
                           << want.size();
}

// A file's content as pieces, each `text` repeated `repeat` times, so that
// huge contents need no huge strings.
struct Piece {
  std::string text;
  size_t repeat = 1;
};

void writePieces(const std::string& path, const std::vector<Piece>& pieces) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  for (const Piece& p : pieces) {
    for (size_t k = 0; k < p.repeat; ++k) {
      ASSERT_EQ(::write(fd, p.text.data(), p.text.size()),
                static_cast<ssize_t>(p.text.size()));
    }
  }
  ::close(fd);
}

// Whether the file holds exactly `pieces`; compares as it reads.
void expectPieces(const std::string& path, const std::vector<Piece>& pieces) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << path;
  std::string buffer;
  size_t offset = 0;
  bool same = true;
  for (const Piece& p : pieces) {
    buffer.resize(p.text.size());
    for (size_t k = 0; k < p.repeat && same; ++k) {
      size_t got = 0;
      while (got < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      same = got == buffer.size() && buffer == p.text;
      if (same) offset += got;
    }
  }
  char extra;
  if (same && ::read(fd, &extra, 1) != 0) same = false;
  ::close(fd);
  EXPECT_TRUE(same) << path << " differs from byte " << offset << " on";
}

// A run that failed: status 1, one line on stderr, no report.
void expectCleanFailure(const Result& r) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_EQ(r.out.find(kReportLine), std::string::npos);
}

// A seed for randomised inputs: WP2D_TEST_SEED when set, else a fresh one.
// Printed, so that a failure can be replayed.
unsigned testSeed() {
  const char* fixed = std::getenv("WP2D_TEST_SEED");
  const unsigned seed =
      fixed != nullptr ? static_cast<unsigned>(std::strtoul(fixed, nullptr, 10))
                       : std::random_device{}();
  std::cout << "[ seed     ] WP2D_TEST_SEED=" << seed << "\n";
  return seed;
}

// 100 MiB on one line, without a line feed.
TEST(HostileInput, AHundredMegabyteLineWithoutALineFeed) {
  ScratchDir dir;
  const Piece name{std::string(1 << 20, 'n'), 100};
  writePieces(dir / "data.tsv", {name, {"\tx\t1"}});
  writePieces(dir / "plain.tsv", {name});

  // As a data line: one group with a 100 MiB name, longer than the output
  // buffer.
  Result r = run({"-i", "data.tsv", "-n", "true", "-s", "2", "-o", "out.tsv"},
                 dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            banner() + runLines("Dim1", "data.tsv", "out.tsv", 1, "2", "Dim2"));
  expectPieces(dir / "out.tsv",
               {{"Dim1\tDim2\n"}, name, {"\tx\n"}, name, {"\tx\n"}});

  // Without any delimiter, as data: one field.
  r = run({"-i", "plain.tsv", "-n", "true", "-s", "2", "-o", "out.tsv"},
          dir.path());
  expectCleanFailure(r);
  EXPECT_EQ(r.err,
            "Error: plain.tsv, line 1: found 1 field, but a data line needs 3 "
            "(first dimension, second dimension, probability); the field "
            "delimiter is tab: if the file uses another, give it with -d\n");
  expectPieces(dir / "out.tsv",
               {{"Dim1\tDim2\n"}, name, {"\tx\n"}, name, {"\tx\n"}});
}

TEST(HostileInput, NothingButDelimiters) {
  const std::string noProbability =
      "Error: in.tsv, line 1: no probability: no field from the third on "
      "holds a number\n";
  const struct {
    const char* name;
    std::string input;
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string output;  // when the run succeeds
    std::string dim1, dim2;
    size_t groups = 0;
  } cases[] = {
      {"1 MiB of tabs as a header",
       std::string(1 << 20, '\t'),
       {},
       0,
       "",
       "\t\n",
       "",
       ""},
      {"1 MiB of tabs as data",
       std::string(1 << 20, '\t'),
       {"-n", "true"},
       1,
       noProbability,
       "",
       "",
       ""},
      {"tab lines as data",
       [] {
         std::string s;
         for (int i = 0; i < 100000; ++i) s += "\t\t\t\n";
         return s;
       }(),
       {"-n", "true"},
       1,
       noProbability,
       "",
       "",
       ""},
      {"only line feeds",
       std::string(1 << 20, '\n'),
       {"-n", "true"},
       0,
       "",
       "Dim1\tDim2\n",
       "Dim1",
       "Dim2"},
      {"empty names",
       "\t\t1\n\t\t1\n",
       {"-n", "true"},
       0,
       "",
       "Dim1\tDim2\n\t\n\t\n\t\n",
       "Dim1",
       "Dim2",
       1},
      {"1 MiB of ';' with -d ';'",
       std::string(1 << 20, ';'),
       {"-d", ";"},
       0,
       "",
       ";\n",
       "",
       ""},
      {"1 MiB of NUL bytes with the NUL delimiter",
       std::string(1 << 20, '\0'),
       {"--field_delimiter=", "-n", "true"},
       1,
       noProbability,
       "",
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    writeFile(dir / "in.tsv", c.input);
    writeFile(dir / "out.tsv", "previous\n");
    std::vector<std::string> args = {"-i", "in.tsv", "-s",
                                     "3",  "-o",     "out.tsv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = run(args, dir.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (c.status == 0) {
      EXPECT_EQ(r.out, banner() + runLines(c.dim1, "in.tsv", "out.tsv",
                                           c.groups, "3", c.dim2));
      EXPECT_EQ(readFile(dir / "out.tsv"), c.output);
    } else {
      expectCleanFailure(r);
      EXPECT_EQ(readFile(dir / "out.tsv"), "previous\n");
    }
  }
}

// Random input of three sorts: any bytes; bytes that make lines and numbers
// likely; records of random fields (NUL bytes, carriage returns, stray
// delimiters) with random probabilities.
std::string randomInput(std::mt19937& rng, int sort, char delimiter) {
  static const std::string kLikely("\t\t\t\n\n\0\r.e-+0123456789ab", 22);
  static const std::string kFieldBytes("ab\0\r \x80\xff;", 9);
  // At least 1, so that every group can serve every draw.
  static const char* const kProbabilities[] = {"1", "2", "1.0\r", "3e0", "1\t"};
  std::string s;
  if (sort < 2) {
    s.resize(64 << 10);
    for (char& c : s) {
      const unsigned v = static_cast<unsigned>(rng());
      c = sort == 0 ? static_cast<char>(v & 0xFF) : kLikely[v % kLikely.size()];
    }
    return s;
  }
  const auto field = [&] {
    std::string f(rng() % 4, '\0');
    for (char& c : f) {
      c = kFieldBytes[rng() % kFieldBytes.size()];
      if (c == delimiter) c = 'a';
    }
    return f;
  };
  for (int line = 0; line < 2000; ++line) {
    s += field() + delimiter + field() + delimiter + kProbabilities[rng() % 5];
    s += '\n';
  }
  return s;
}

// Random bytes, NUL bytes among them: every run either completes or fails
// with one line, never crashes, and a failure leaves the output alone.
TEST(HostileInput, RandomBinaryFailsCleanlyOrWorks) {
  std::mt19937 rng(testSeed());
  int completed = 0, failed = 0;
  for (int file = 0; file < 12; ++file) {
    for (const bool nulDelimiter : {false, true}) {
      SCOPED_TRACE("file " + std::to_string(file) +
                   (nulDelimiter ? ", NUL delimiter" : ", tab delimiter"));
      ScratchDir dir;
      writeFile(dir / "in.bin",
                randomInput(rng, file % 3, nulDelimiter ? '\0' : '\t'));
      writeFile(dir / "out.tsv", "previous\n");
      std::vector<std::string> args = {"-i", "in.bin", "-s",
                                       "3",  "-o",     "out.tsv"};
      if (nulDelimiter) args.push_back("--field_delimiter=");
      if (file % 2 == 0) args.insert(args.end(), {"-n", "true"});
      const Result r = run(args, dir.path());
      ASSERT_LT(r.status, 128) << "killed by signal " << r.status - 128;
      if (r.status == 0) {
        ++completed;
        EXPECT_EQ(r.err, "");
        // A header line, then three draws per group reported.
        const size_t found = r.out.find("\nFound ");
        ASSERT_NE(found, std::string::npos);
        const unsigned long groups =
            std::strtoul(r.out.c_str() + found + 7, nullptr, 10);
        const std::string output = readFile(dir / "out.tsv");
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'),
                  static_cast<long>(1 + 3 * groups));
      } else {
        ++failed;
        expectCleanFailure(r);
        // The draw failure keeps its historic wording.
        EXPECT_TRUE(r.err.rfind("Error", 0) == 0 ||
                    r.err.rfind("Opss... found a random number", 0) == 0)
            << r.err;
        EXPECT_EQ(readFile(dir / "out.tsv"), "previous\n");
      }
      EXPECT_EQ(e2e::listDir(dir.path()),
                (std::vector<std::string>{"in.bin", "out.tsv"}));
    }
  }
  std::cout << "[ outcome  ] " << completed << " runs completed, " << failed
            << " failed cleanly\n";
}

// A million groups of one row each, in shuffled order, drawn once each.
TEST(HostileInput, AMillionGroupsOfOneRow) {
  const unsigned kGroups = 1000000;
  std::vector<unsigned> order(kGroups);
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), std::mt19937(testSeed()));
  // Keys "g0000000" to "g0999999", written straight into place.
  const auto putKey = [](char* p, unsigned k) {
    p[0] = 'g';
    for (int d = 7; d >= 1; --d, k /= 10)
      p[d] = static_cast<char>('0' + k % 10);
  };
  std::string input(size_t{kGroups} * 13, '\0');
  for (size_t i = 0; i < kGroups; ++i) {
    putKey(&input[i * 13], order[i]);
    std::memcpy(&input[i * 13 + 8], "\tv\t1\n", 5);
  }
  const std::string header = "Dim1\tDim2\n";
  std::string expected = header + std::string(size_t{kGroups} * 11, '\0');
  for (unsigned k = 0; k < kGroups; ++k) {
    char* p = &expected[header.size() + size_t{k} * 11];
    putKey(p, k);
    std::memcpy(p + 8, "\tv\n", 3);
  }

  ScratchDir dir;
  writeFile(dir / "in.tsv", input);
  const Result r = run(
      {"-i", "in.tsv", "-n", "true", "-s", "1", "-o", "out.tsv"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, banner() + runLines("Dim1", "in.tsv", "out.tsv", kGroups,
                                       "1", "Dim2"));
  expectPieces(dir / "out.tsv", {{expected}});
}

// 10 MiB names, as data and as the header.
TEST(HostileInput, VeryLongNames) {
  const Piece dim1{std::string(1 << 20, 'd'), 10};
  const Piece dim2{std::string(1 << 20, 'v'), 10};
  ScratchDir dir;
  writePieces(dir / "in.tsv",
              {{"r\tp\n"}, dim1, {"\t"}, dim2, {"\t1\nB\tx\t1\n"}});
  writePieces(dir / "header.tsv", {dim1, {"\t"}, dim2, {"\nB\tx\t1\n"}});
  Result r = run({"-i", "in.tsv", "-s", "2", "-o", "out.tsv"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, banner() + runLines("r", "in.tsv", "out.tsv", 2, "2", "p"));
  expectPieces(dir / "out.tsv", {{"r\tp\nB\tx\nB\tx\n"},
                                 dim1,
                                 {"\t"},
                                 dim2,
                                 {"\n"},
                                 dim1,
                                 {"\t"},
                                 dim2,
                                 {"\n"}});

  r = run({"-i", "header.tsv", "-s", "1", "-o", "out.tsv"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string d1(10 << 20, 'd'), d2(10 << 20, 'v');
  expectSame(r.out,
             banner() + runLines(d1, "header.tsv", "out.tsv", 1, "1", d2),
             "stdout");
  expectPieces(dir / "out.tsv", {dim1, {"\t"}, dim2, {"\nB\tx\n"}});
}

// The largest count on a file with two groups would make 2^32 - 2 pairs: the
// run is refused at once (a guard against starting to draw them).
TEST(HostileInput, TheLargestCountIsRefusedAtOnce) {
  ScratchDir dir;
  writeFile(dir / "in.tsv", "r\tp\nA\tx\t1\nB\ty\t1\n");
  writeFile(dir / "out.tsv", "previous\n");
  const auto start = std::chrono::steady_clock::now();
  const Result r =
      run({"-i", "in.tsv", "-s", "2147483647", "-o", "out.tsv"}, dir.path());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  expectCleanFailure(r);
  EXPECT_EQ(r.err,
            "Error: 2 groups with 2147483647 draws each would make 4294967294 "
            "pairs; a run writes at most 2147483647 (lower -s)\n");
  EXPECT_LT(elapsed, std::chrono::seconds(1));
  EXPECT_EQ(readFile(dir / "out.tsv"), "previous\n");
}

// Inputs that are not regular files are read with read(): a FIFO (fed by a
// writer that only finishes once the run has read everything) and
// /dev/null.
TEST(HostileInput, AFifoIsReadToItsEnd) {
  std::string input = "r\tp\n";
  for (int i = 0; i < 60000; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "g%d\tv%d\t0.02\n", i % 100, i);
    input += line;
  }
  ScratchDir dir;
  writeFile(dir / "regular.tsv", input);
  Result regular =
      run({"-i", "regular.tsv", "-s", "5", "-o", "want.tsv"}, dir.path());
  ASSERT_EQ(regular.status, 0) << regular.err;

  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = ::open((dir / "fifo").c_str(), O_WRONLY);
    if (fd < 0) return;
    size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  const Result r = run({"-i", "fifo", "-s", "5", "-o", "got.tsv"}, dir.path());
  // Should the run not have opened the FIFO, release the writer.
  const int unblock = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  writer.join();
  if (unblock >= 0) ::close(unblock);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, banner() + runLines("r", "fifo", "got.tsv", 100, "5", "p"));
  expectSame(readFile(dir / "got.tsv"), readFile(dir / "want.tsv"), "got.tsv");

  const Result null =
      run({"-i", "/dev/null", "-s", "5", "-o", "null.tsv"}, dir.path());
  EXPECT_EQ(null.status, 0) << null.err;
  EXPECT_EQ(readFile(dir / "null.tsv"), "Dim1\tDim2\n");
}

// The input removed while the run uses it: the mapping keeps the file's
// bytes, the run completes.
TEST(HostileInput, AnInputRemovedWhileInUseIsStillRead) {
  const std::string input = "r\tp\nA\tx\t0.5\nA\ty\t0.5\nB\tz\t1\n";
  const std::vector<std::string> args = {"-i",     "in.tsv", "-s",
                                         "300000", "-o",     "out.tsv"};
  ScratchDir reference;
  writeFile(reference / "in.tsv", input);
  ASSERT_EQ(run(args, reference.path()).status, 0);
  const std::string want = readFile(reference / "out.tsv");

  const struct {
    const char* when;
    const char* kind;
  } cases[] = {{"after its first piece was read", "read"},
               {"while writing the output", "write"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    ScratchDir dir;
    writeFile(dir / "in.tsv", input);
    fault::Plan plan;
    plan.kind = c.kind;
    plan.nth = 1;
    plan.action = "unlink";
    plan.target = dir / "in.tsv";
    const Result r = run(args, dir.path(), fault::env(plan));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(kReportLine), std::string::npos);
    EXPECT_FALSE(e2e::exists(dir / "in.tsv"));
    expectSame(readFile(dir / "out.tsv"), want, "out.tsv");
  }
}

// An input larger than the read buffer, read in several pieces.
std::string largeInput() {
  std::string input = "r\tp\n";
  for (int i = 0; input.size() <= (size_t{3} << 20); ++i) {
    input += 'g';
    input += std::to_string(i % 1000);
    input += "\tv";
    input += std::to_string(i);
    input += "\t0.0";
    input += std::to_string(i % 97 + 1);
    input += '\n';
  }
  return input;
}

// A read error fails cleanly and leaves a previous output alone.
TEST(HostileInput, AReadErrorFailsCleanly) {
  ScratchDir dir;
  writeFile(dir / "in.tsv", largeInput());
  writeFile(dir / "out.tsv", "previous\n");
  fault::Plan plan;
  plan.kind = "read";
  plan.nth = 2;
  const Result r = run({"-i", "in.tsv", "-s", "7", "-o", "out.tsv"},
                       dir.path(), fault::env(plan));
  expectCleanFailure(r);
  EXPECT_EQ(r.err,
            "Error: reading the input file in.tsv failed: Input/output "
            "error\n");
  EXPECT_EQ(readFile(dir / "out.tsv"), "previous\n");
}

// The input truncated while the run reads it: the read ends before the
// size the file had, which is an error (the last line read may be cut
// short), and a previous output stays.
TEST(HostileInput, AnInputTruncatedWhileInUseFailsCleanly) {
  const std::string input = largeInput();
  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "previous output" : "no output yet");
    ScratchDir dir;
    writeFile(dir / "in.tsv", input);
    if (existing) writeFile(dir / "out.tsv", "previous\n");
    fault::Plan plan;
    plan.kind = "read";
    plan.nth = 1;
    plan.action = "truncate";
    const Result r = run({"-i", "in.tsv", "-s", "3", "-o", "out.tsv"},
                         dir.path(), fault::env(plan));
    expectCleanFailure(r);
    EXPECT_EQ(r.err,
              "Error: reading the input file in.tsv failed: it shrank while "
              "it was read\n");
    EXPECT_EQ(readFile(dir / "out.tsv"), existing ? "previous\n" : "<missing>");
    EXPECT_EQ(e2e::listDir(dir.path()),
              existing ? (std::vector<std::string>{"in.tsv", "out.tsv"})
                       : (std::vector<std::string>{"in.tsv"}));
  }
}

// An output that cannot be made ends the run right after "Loading input..",
// with the error line of old, and not one byte of the large input is read
// (the fault library counts the reads). It used to fail only after loading,
// sorting, aggregating and drawing everything.
TEST(HostileInput, AnOutputThatCannotBeMadeFailsBeforeTheInputIsRead) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  // 16 MiB of data lines.
  writePieces(dir / "in.tsv", {{"r\tp\n"}, {"group\tvalue\t0.5\n", 1 << 20}});
  ScratchDir reports;
  const struct {
    const char* name;
    const char* output;
    bool noNewFiles;
  } cases[] = {
      {"missing directory", "missing/dir/out.tsv", false},
      {"a directory", "sub", false},
      {"a directory that takes no new file", "new.tsv", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fault::Plan plan;
    plan.noNewFiles = c.noNewFiles;
    plan.report = reports / "counts";
    const Result r = run({"-i", "in.tsv", "-s", "3", "-o", c.output},
                         dir.path(), fault::env(plan));
    expectCleanFailure(r);
    EXPECT_EQ(r.out, banner() + "Loading input..\n");
    EXPECT_EQ(r.err, "Error: file could not be opened for writing\n");
    const fault::Report counts = fault::readReport(plan.report);
    ASSERT_TRUE(counts.found);
    EXPECT_EQ(counts.counts.at("read"), 0);
    EXPECT_EQ(e2e::listDir(dir.path()),
              (std::vector<std::string>{"in.tsv", "sub"}));
  }
}

}  // namespace
