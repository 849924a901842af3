// End-to-end runs under injected I/O faults (fault_inject/fault_inject.cpp):
// every I/O call of a small run fails in turn, and each run must either
// shrug the failure off (the exact normal result) or end cleanly: status 1,
// one error line, no report, the output file as it was and nothing left
// beside it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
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

// Two groups drawn 300,000 times each: 2.4 MB of output, several writes.
const char kInput[] = "r\tp\nA\tx\t0.5\nA\ty\t0.5\nB\tz\t1\n";
const std::vector<std::string> kArgs = {"-i",     "in.tsv", "-s",
                                        "300000", "-o",     "out.tsv"};
const char kPrevious[] = "previous\n";
const char kReportLine[] = "**** Sampling report ****";

struct Scenario {
  const char* name;
  bool namedTemp;  // O_TMPFILE refused: a named temporary file
  bool inPlace;    // the directory takes no new file: written in place
  bool existing;   // a previous output file is there
};

const Scenario kScenarios[] = {
    {"unnamed temp, previous output", false, false, true},
    {"unnamed temp, no output yet", false, false, false},
    {"named temp, previous output", true, false, true},
    {"named temp, no output yet", true, false, false},
    {"written in place", false, true, true},
};

// Sets up a fresh run directory for `s`.
void prepare(const ScratchDir& dir, const Scenario& s) {
  writeFile(dir / "in.tsv", kInput);
  if (s.existing) writeFile(dir / "out.tsv", kPrevious);
}

fault::Plan planFor(const Scenario& s) {
  fault::Plan plan;
  plan.noTmpfile = s.namedTemp;
  plan.noNewFiles = s.inPlace;
  return plan;
}

// What the run directory holds after a run that wrote, or did not write.
std::vector<std::string> expectedNames(const Scenario& s, bool wrote) {
  if (s.existing || wrote) return {"in.tsv", "out.tsv"};
  return {"in.tsv"};
}

// Failures that lose nothing: a read-only descriptor or a directory that
// fails to close.
bool harmless(const fault::Report& r) {
  return r.hitKind == "close" && (r.hitAccess == "ro" || r.hitAccess == "dir");
}

// Failures that may lose nothing or fail the run: a read-only open fails
// the run when it opens the input, and costs nothing when it opens the file
// to be replaced, to drop its cached pages.
bool mayBeHarmless(const fault::Report& r) {
  return r.hitKind == "open" && r.hitAccess == "ro";
}

// Compares a large output without printing it.
void expectSameOutput(const std::string& path, const std::string& want) {
  const std::string got = readFile(path);
  EXPECT_TRUE(got == want) << path << " holds " << got.size()
                           << " bytes, not the expected " << want.size();
}

size_t lineCount(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

TEST(IoFaults, EveryFailingCallIsHarmlessOrFailsTheRunCleanly) {
  size_t injected = 0;
  size_t harmlessCount = 0;
  ScratchDir reports;
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.name);
    // The run without faults gives the calls to sweep and the normal result.
    Result normal;
    std::string normalOutput;
    fault::Report counts;
    {
      ScratchDir dir;
      prepare(dir, s);
      fault::Plan plan = planFor(s);
      plan.report = reports / "counts";
      normal = run(kArgs, dir.path(), fault::env(plan));
      ASSERT_EQ(normal.status, 0) << normal.err;
      ASSERT_EQ(normal.err, "");
      ASSERT_NE(normal.out.find(kReportLine), std::string::npos);
      normalOutput = readFile(dir / "out.tsv");
      ASSERT_EQ(normalOutput.size(), 2400004u);
      counts = fault::readReport(plan.report);
      ASSERT_TRUE(counts.found);
      EXPECT_GE(counts.counts["write"], 2);
      EXPECT_GT(counts.counts["read"], 0);
      EXPECT_EQ(counts.counts["mmap"], 0);
    }
    for (const std::string& kind : fault::kinds()) {
      for (long n = 1; n <= counts.counts[kind]; ++n) {
        for (const char* err : {"EIO", "ENOSPC"}) {
          SCOPED_TRACE(kind + " #" + std::to_string(n) + " " + err);
          ScratchDir dir;
          prepare(dir, s);
          fault::Plan plan = planFor(s);
          plan.kind = kind;
          plan.nth = n;
          plan.err = err;
          plan.report = reports / "hit";
          const Result r = run(kArgs, dir.path(), fault::env(plan));
          ++injected;
          const fault::Report hit = fault::readReport(plan.report);
          ASSERT_EQ(hit.hitKind, kind) << "the call was never made";
          const bool shrugged =
              harmless(hit) || (mayBeHarmless(hit) && r.status == 0);
          if (shrugged) {
            ++harmlessCount;
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, normal.out);
            expectSameOutput(dir / "out.tsv", normalOutput);
          } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err.rfind("Error", 0), 0u) << r.err;
            EXPECT_EQ(lineCount(r.err), 1u) << r.err;
            EXPECT_EQ(r.err.back(), '\n');
            EXPECT_EQ(r.out.find(kReportLine), std::string::npos);
            EXPECT_EQ(normal.out.rfind(r.out, 0), 0u) << r.out;
            // Written in place, the target cannot keep its old content.
            if (!s.inPlace) {
              expectSameOutput(dir / "out.tsv",
                               s.existing ? kPrevious : "<missing>");
            }
          }
          EXPECT_EQ(e2e::listDir(dir.path()), expectedNames(s, shrugged));
        }
      }
    }
  }
  std::cout << "[ sweep    ] " << injected << " injected failures ("
            << harmlessCount << " harmless, " << injected - harmlessCount
            << " failing the run cleanly)\n";
  RecordProperty("injected_failures", static_cast<int>(injected));
  EXPECT_GT(injected, 100u);
}

// Compressed input is read ahead on a thread of its own: a read that fails
// there, wherever it comes, fails the run with the read's reason, as it
// does for plain input, and leaves the previous output.
TEST(IoFaults, AFailingReadOfCompressedInputFailsTheRun) {
  if (std::system("command -v gzip >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no gzip to compress the input with";
  }
  ScratchDir dir;
  std::string text = "r\tp\n";
  for (int i = 0; i < 200000; ++i) {
    text += 'g';
    text += std::to_string(i % 997);
    text += "\tp";
    text += std::to_string(i * 7919);
    text += "\t0.";
    text += std::to_string(i % 89 + 1);
    text += '\n';
  }
  writeFile(dir / "in.tsv", text);
  ASSERT_EQ(std::system(("gzip -c '" + (dir / "in.tsv") + "' >'" +
                         (dir / "in.tsv.gz") + "'")
                            .c_str()),
            0);
  const std::vector<std::string> args = {"-i", "in.tsv.gz", "-s", "1",
                                         "-o", "out.tsv"};
  fault::Plan plan;
  ScratchDir reports;
  plan.report = reports / "counts";
  writeFile(dir / "out.tsv", kPrevious);
  const Result normal = run(args, dir.path(), fault::env(plan));
  if (normal.err.find("no gzip support") != std::string::npos) {
    GTEST_SKIP() << "this build reads no gzip";
  }
  ASSERT_EQ(normal.status, 0) << normal.err;
  const fault::Report counts = fault::readReport(plan.report);
  // The head, several pieces of the compressed bytes and the end.
  ASSERT_GE(counts.counts.at("read"), 4);
  for (long n = 1; n <= counts.counts.at("read"); ++n) {
    SCOPED_TRACE("read #" + std::to_string(n));
    writeFile(dir / "out.tsv", kPrevious);
    plan.kind = "read";
    plan.nth = n;
    plan.err = "EIO";
    plan.report = reports / "hit";
    const Result r = run(args, dir.path(), fault::env(plan));
    ASSERT_EQ(fault::readReport(plan.report).hitKind, "read");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: reading the input file in.tsv.gz failed: Input/output "
              "error\n");
    expectSameOutput(dir / "out.tsv", kPrevious);
  }
}

// A file's chunks are read by every worker at once. Here the read of one
// byte in the middle fails slowly, so the other workers read and scan the
// chunks after it meanwhile: a bad line among those must not be reported
// (a reading that stopped there would never have seen it), and one before
// the failed read must, with its line number.
TEST(IoFaults, AFailedReadOfAFileHidesTheBadLinesAfterIt) {
  constexpr size_t kLine = 18;
  constexpr size_t kLines = 400000;
  constexpr long long kFailAt = 4000000;
  const auto textWithBadLineAt = [&](long long badAt) {
    std::string text = "groups\tvalue\tprob\n";
    char line[kLine + 1];
    for (size_t i = 1; i < kLines; ++i) {
      std::snprintf(line, sizeof line, "g%04zu\tv%06zu\t0.1\n",
                    i * 7919 % 1000, i);
      text += line;
    }
    text.replace(static_cast<size_t>(badAt) / kLine * kLine, kLine,
                 "g0001 v000001 0.1\n");
    return text;
  };
  const std::vector<std::string> args = {"-i", "in.tsv", "-s",        "3",
                                         "-o", "out.tsv", "--threads", "7"};
  for (const long long badAt : {kFailAt - 100000, kFailAt + 100000}) {
    SCOPED_TRACE(badAt < kFailAt ? "bad line before" : "bad line after");
    ScratchDir dir;
    writeFile(dir / "in.tsv", textWithBadLineAt(badAt));
    writeFile(dir / "out.tsv", kPrevious);
    const Result plain = run(args, dir.path());
    EXPECT_EQ(plain.status, 1);
    fault::Plan plan;
    plan.kind = "read";
    plan.nth = 1;
    plan.at = kFailAt;
    plan.delayMs = 300;
    ScratchDir reports;
    plan.report = reports / "hit";
    const Result r = run(args, dir.path(), fault::env(plan));
    ASSERT_EQ(fault::readReport(plan.report).hitKind, "read");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, badAt < kFailAt
                         ? plain.err
                         : "Error: reading the input file in.tsv failed: "
                           "Input/output error\n");
    EXPECT_NE(r.err.find(badAt < kFailAt ? ", line 216667: " : "reading"),
              std::string::npos)
        << r.err;
    expectSameOutput(dir / "out.tsv", kPrevious);
  }
}

// The messages a failing write, sync or close gives name the output file and
// the system's reason, and promise the previous file.
TEST(IoFaults, OutputFailuresNameTheFileAndTheReason) {
  const struct {
    const char* kind;
    const char* err;
    std::string line;
  } cases[] = {
      {"write", "ENOSPC",
       "Error: writing the output file out.tsv failed: No space left on "
       "device; the file was left as it was\n"},
      {"sync", "EIO",
       "Error: writing the output file out.tsv failed: Input/output error; "
       "the file was left as it was\n"},
      {"link", "ENOSPC",
       "Error: writing the output file out.tsv failed: No space left on "
       "device; the file was left as it was\n"},
      {"read", "EIO",
       "Error: reading the input file in.tsv failed: Input/output error\n"},
      {"open", "EIO", "Error: input file could not be opened\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ScratchDir dir;
    writeFile(dir / "in.tsv", kInput);
    writeFile(dir / "out.tsv", kPrevious);
    fault::Plan plan;
    plan.kind = c.kind;
    plan.nth = 1;
    plan.err = c.err;
    const Result r = run(kArgs, dir.path(), fault::env(plan));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.line);
    expectSameOutput(dir / "out.tsv", kPrevious);
  }
}

}  // namespace
