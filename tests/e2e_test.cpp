// End-to-end tests: the real executable on small fixture files, comparing
// standard output, standard error, exit status and the files it leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e_harness.h"

namespace {

using e2e::banner;
using e2e::readFile;
using e2e::Result;
using e2e::run;
using e2e::runLines;
using e2e::ScratchDir;
using e2e::usage;
using e2e::writeFile;

using e2e::kFruit;
using e2e::kFruitOut;

const char kDrawFailure[] =
    "Opss... found a random number higher than the cumProb for individual "
    "B. Sure the sum of the probability is 1 ??\n";

// ---------------------------------------------------------------------------
// Command line

TEST(CommandLine, UsageAndMissingParameters) {
  ScratchDir dir;
  writeFile(dir / "in.tsv", kFruit);
  const std::string missingInput =
      "***ERROR: Missing parameter: input file\n";
  const std::string missingSample = "***ERROR: Missing parameter: sample\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, missingInput},
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"-i", "in.tsv", "-s", "2", "-h"}, ""},
      {{"--help", "-i", "in.tsv", "-s", "2"}, ""},
      {{"-i", "in.tsv", "-s", "5", "extra"}, ""},
      // The unknown option takes no value, so "word" is positional.
      {{"-i", "in.tsv", "-s", "5", "--unknown", "word"},
       "Warning: unknown option --unknown ignored\n"},
      {{"-n", "-i", "in.tsv", "-s", "5"}, ""},
      {{"-s", "5"}, missingInput},
      {{"-s", "5", "-o", "x"}, missingInput},
      {{"-i", "in.tsv"}, missingSample},
      {{"--input_file=in.tsv", "-d", ";"}, missingSample},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE("args:" + shown);
    const Result r = run(c.args, dir.path());
    EXPECT_EQ(r.out, banner() + usage());
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(e2e::exists(dir / "sampling_results.txt"));
  }
}

// An unknown option gets one warning line on standard error, as typed (a
// character of a group as a dash and that character), and changes nothing
// else: standard output, status and the output file are those of the same
// run without it.
TEST(CommandLine, UnknownOptionsAreWarnedAboutAndIgnored) {
  const std::vector<std::string> valid = {"-i", "in.tsv", "-s",
                                          "2",  "-o",     "out.tsv"};
  const std::string normalOut =
      banner() + runLines("region", "in.tsv", "out.tsv", 2, "2", "product");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--sed=5"}, "Warning: unknown option --sed=5 ignored\n"},
      {{"--replace=false"},
       "Warning: unknown option --replace=false ignored\n"},
      {{"-x"}, "Warning: unknown option -x ignored\n"},
      {{"-"}, "Warning: unknown option - ignored\n"},
      {{"--"}, "Warning: unknown option -- ignored\n"},
      {{"-xy"},
       "Warning: unknown option -x ignored\n"
       "Warning: unknown option -y ignored\n"},
      // Mixed with valid options, in command-line order; a value that looks
      // like an option is still a value.
      {{"--sed=5", "-k", "-o", "-x", "--replace=false", "-zo", "out.tsv"},
       "Warning: unknown option --sed=5 ignored\n"
       "Warning: unknown option -k ignored\n"
       "Warning: unknown option --replace=false ignored\n"
       "Warning: unknown option -z ignored\n"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE("args:" + shown);
    ScratchDir dir;
    writeFile(dir / "in.tsv", kFruit);
    std::vector<std::string> args = valid;
    args.insert(args.begin() + 2, c.args.begin(), c.args.end());
    const Result r = run(args, dir.path());
    EXPECT_EQ(r.out, normalOut);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(dir / "out.tsv"), kFruitOut);
    EXPECT_EQ(e2e::listDir(dir.path()),
              (std::vector<std::string>{"in.tsv", "out.tsv"}));
  }
}

// The warnings come right after the banner, before anything else the run
// writes, whichever way it ends.
TEST(CommandLine, UnknownOptionWarningsComeFirst) {
  ScratchDir dir;
  writeFile(dir / "in.tsv", kFruit);
  const std::string warning = "Warning: unknown option --sed=5 ignored\n";
  const struct {
    std::vector<std::string> args;
    std::string after;  // everything after the banner and the warning
    int status;
  } cases[] = {
      {{"-i", "in.tsv", "-s", "2", "-o", "out.tsv", "--sed=5"},
       runLines("region", "in.tsv", "out.tsv", 2, "2", "product"),
       0},
      {{"--sed=5", "-h"}, usage(), 1},
      {{"--sed=5"}, "***ERROR: Missing parameter: input file\n" + usage(), 1},
      {{"--sed=5", "-i", "nothere.tsv", "-s", "1"},
       "Loading input..\nError: input file could not be opened\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Result r = run(c.args, dir.path(), {}, "", /*mergeStderr=*/true);
    EXPECT_EQ(r.out, banner() + warning + c.after);
    EXPECT_EQ(r.status, c.status);
  }
}

// A header-only input, so that any count resolves without drawing.
TEST(CommandLine, SampleCountValues) {
  ScratchDir dir;
  writeFile(dir / "in.tsv", "r\tp\n");
  const struct {
    std::vector<std::string> args;
    const char* count;
  } cases[] = {
      {{"-s", "abc"}, "0"},
      {{"-s", "12abc"}, "12"},
      {{"-s", " 7"}, "7"},
      {{"-s", "+4"}, "4"},
      {{"-s", "-3"}, "-3"},
      {{"-s", "3.9"}, "3"},
      {{"-s", "0x10"}, "0"},
      {{"-s", "99999999999"}, "2147483647"},
      {{"-s", "-99999999999"}, "-2147483648"},
      {{"--sample="}, "0"},
      {{"-s5"}, "5"},
      {{"-s=6"}, "6"},
      {{"--sample", "8"}, "8"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-i", "in.tsv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.front());
    const Result r = run(args, dir.path());
    EXPECT_EQ(r.out, banner() + runLines("r", "in.tsv", "sampling_results.txt",
                                         0, c.count, "p"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(dir / "sampling_results.txt"), "r\tp\n");
  }
}

TEST(CommandLine, FieldDelimiterForms) {
  ScratchDir dir;
  writeFile(dir / "semi.txt", "r;p\nA;x;1\n");
  writeFile(dir / "slash.txt", "r\\p\nA\\x\\1\n");
  writeFile(dir / "tab.txt", "r\tp\nA\tx\t1\n");
  // With the NUL byte as delimiter a data line would be one field.
  writeFile(dir / "nul.txt", "r\tp\n");
  const struct {
    std::vector<std::string> args;
    std::string output;
    std::string dim1, dim2;
    size_t groups;
  } cases[] = {
      {{"-i", "semi.txt", "-d", ";"}, "r;p\nA\tx\n", "r", "p", 1},
      {{"-i", "semi.txt", "-d", ";,"}, "r;p\nA\tx\n", "r", "p", 1},
      {{"-i", "semi.txt", "--field_delimiter=;"}, "r;p\nA\tx\n", "r", "p", 1},
      {{"-i", "slash.txt", "-d", "\\t"}, "r\\p\nA\tx\n", "r", "p", 1},
      {{"-i", "tab.txt"}, "r\tp\nA\tx\n", "r", "p", 1},
      // An empty value gives the NUL byte: the header is one field.
      {{"-i", "nul.txt", "--field_delimiter="},
       std::string("r\tp\0Dim2\n", 9), "r\tp", "Dim2", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-s", "1", "-o", "out.txt"});
    const Result r = run(args, dir.path());
    EXPECT_EQ(r.out, banner() + runLines(c.dim1, c.args[1], "out.txt",
                                         c.groups, "1", c.dim2));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(dir / "out.txt"), c.output);
  }
}

// A -d value that is one character of several bytes in UTF-8 is refused
// once the settings are resolved: it used to be cut to its first byte,
// which split no line, and the run ended in a draw failure or a sample of
// nothing. Any other value still gives its first byte.
TEST(CommandLine, AMultiByteDelimiterCharacterIsRefused) {
  ScratchDir dir;
  // A header line only: whatever the delimiter, nothing is drawn.
  writeFile(dir / "in.txt", "r;p\n");
  const auto refused = [](const std::string& value, int bytes) {
    return "Error: the field delimiter must be a single byte, but \"" + value +
           "\" is " + std::to_string(bytes) + " bytes (UTF-8)\n";
  };
  const struct {
    std::string value;
    std::string err;     // empty: the run goes on with the first byte ...
    std::string output;  // ... and writes this
  } cases[] = {
      {"\u00e9", refused("\u00e9", 2), ""},
      {"\u20ac", refused("\u20ac", 3), ""},
      {"\U0001F600", refused("\U0001F600", 4), ""},
      {"\U0010FFFF", refused("\U0010FFFF", 4), ""},
      // Not one character alone: the first byte, as before.
      {";,", "", "r;p\n"},
      {"\u00e9;", "",
       "r;p\xC3"
       "Dim2\n"},
      {"\u00e9\u00e9", "",
       "r;p\xC3"
       "Dim2\n"},
      {"\xC3", "",
       "r;p\xC3"
       "Dim2\n"},  // a lead byte alone
      {"\xC0\xBB", "",
       "r;p\xC0"
       "Dim2\n"},  // an overlong ';'
      {"\xED\xA0\x80", "",
       "r;p\xED"
       "Dim2\n"},  // a surrogate
      {"\xF4\x90\x80\x80", "",
       "r;p\xF4"
       "Dim2\n"},  // past U+10FFFF
      {"\xA9", "",
       "r;p\xA9"
       "Dim2\n"},  // a continuation byte
  };
  for (const auto& c : cases) {
    for (const bool longForm : {false, true}) {
      SCOPED_TRACE(c.value + (longForm ? " (long form)" : ""));
      std::vector<std::string> args = {"-i", "in.txt", "-s",
                                       "1",  "-o",     "out.txt"};
      if (longForm) {
        args.push_back("--field_delimiter=" + c.value);
      } else {
        args.insert(args.end(), {"-d", c.value});
      }
      unlink((dir / "out.txt").c_str());
      const Result r = run(args, dir.path());
      EXPECT_EQ(r.err, c.err);
      if (c.err.empty()) {
        EXPECT_EQ(r.status, 0);
        const bool semicolon = c.value[0] == ';';
        EXPECT_EQ(r.out, banner() + runLines(semicolon ? "r" : "r;p", "in.txt",
                                             "out.txt", 0, "1",
                                             semicolon ? "p" : "Dim2"));
        EXPECT_EQ(readFile(dir / "out.txt"), c.output);
      } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, banner());
        EXPECT_FALSE(e2e::exists(dir / "out.txt"));
      }
    }
  }
  // The missing-parameter checks come first.
  const Result r = run({"-i", "in.txt", "-d", "\u00e9"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "***ERROR: Missing parameter: sample\n");
  EXPECT_EQ(r.out, banner() + usage());
}

TEST(CommandLine, NoHeadersForms) {
  ScratchDir dir;
  writeFile(dir / "in.tsv", "A\tx\t1\n");
  const std::vector<std::vector<std::string>> off = {
      {"-n", "true"}, {"-ntrue"}, {"-n=true"}, {"--noheaders", "true"},
      {"--noheaders=true"}};
  const std::vector<std::vector<std::string>> on = {
      {"-n", "false"}, {"-n", "yes"}, {"-n", "TRUE"}, {"-n"}, {}};
  for (const bool headersOff : {true, false}) {
    for (const auto& form : headersOff ? off : on) {
      std::vector<std::string> args = {"-i", "in.tsv", "-s", "1"};
      args.insert(args.end(), form.begin(), form.end());
      SCOPED_TRACE(form.empty() ? "(none)" : form.front());
      const Result r = run(args, dir.path());
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      if (headersOff) {
        EXPECT_EQ(r.out, banner() + runLines("Dim1", "in.tsv",
                                             "sampling_results.txt", 1, "1",
                                             "Dim2"));
        EXPECT_EQ(readFile(dir / "sampling_results.txt"), "Dim1\tDim2\nA\tx\n");
      } else {
        EXPECT_EQ(r.out, banner() + runLines("A", "in.tsv",
                                             "sampling_results.txt", 0, "1",
                                             "x"));
        EXPECT_EQ(readFile(dir / "sampling_results.txt"), "A\tx\n");
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Complete runs

TEST(Run, CompleteRunWithHeaderNames) {
  ScratchDir dir;
  writeFile(dir / "in.tsv", kFruit);
  const Result r = run({"-i", "in.tsv", "-s", "2", "-o", "out.tsv"},
                       dir.path());
  EXPECT_EQ(r.out,
            banner() + runLines("region", "in.tsv", "out.tsv", 2, "2",
                                "product"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readFile(dir / "out.tsv"), kFruitOut);
  // The same input and count give the same draws on every run.
  EXPECT_EQ(run({"-i", "in.tsv", "-s", "2", "-o", "again.tsv"}, dir.path())
                .status,
            0);
  EXPECT_EQ(readFile(dir / "again.tsv"), kFruitOut);
}

TEST(Run, DefaultOutputNameAndNoHeaders) {
  ScratchDir dir;
  std::string noHeader = kFruit;
  noHeader.erase(0, noHeader.find('\n') + 1);
  writeFile(dir / "in.tsv", noHeader);
  const Result r = run({"-i", "in.tsv", "-s", "2", "-n", "true"}, dir.path());
  EXPECT_EQ(r.out, banner() + runLines("Dim1", "in.tsv",
                                       "sampling_results.txt", 2, "2",
                                       "Dim2"));
  EXPECT_EQ(r.status, 0);
  std::string want = kFruitOut;
  want.replace(0, want.find('\n'), "Dim1\tDim2");
  EXPECT_EQ(readFile(dir / "sampling_results.txt"), want);
}

TEST(Run, SemicolonDelimiterKeepsTabsInDataLines) {
  ScratchDir dir;
  writeFile(dir / "in.csv", "r;p\nA;x;0.5;\nA;y;0.5\n");
  const Result r = run({"-i", "in.csv", "-s", "3", "-d", ";"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readFile(dir / "sampling_results.txt"),
            "r;p\nA\ty\nA\tx\nA\ty\n");
}

TEST(Run, EmptyAndHeaderOnlyInputs) {
  ScratchDir dir;
  writeFile(dir / "empty.tsv", "");
  writeFile(dir / "header.tsv", "region\tproduct\n");
  Result r = run({"-i", "empty.tsv", "-s", "4"}, dir.path());
  EXPECT_EQ(r.out, banner() + runLines("Dim1", "empty.tsv",
                                       "sampling_results.txt", 0, "4",
                                       "Dim2"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readFile(dir / "sampling_results.txt"), "Dim1\tDim2\n");
  r = run({"-i", "header.tsv", "-s", "4"}, dir.path());
  EXPECT_EQ(r.out, banner() + runLines("region", "header.tsv",
                                       "sampling_results.txt", 0, "4",
                                       "product"));
  EXPECT_EQ(readFile(dir / "sampling_results.txt"), "region\tproduct\n");
}

TEST(Run, ZeroAndNegativeCountsWriteTheHeaderOnly) {
  ScratchDir dir;
  // B's total is below every threshold, but nothing is drawn.
  writeFile(dir / "in.tsv", "r\tp\nA\tx\t1\nB\ty\t0.1\n");
  for (const char* count : {"0", "-3"}) {
    const Result r = run({"-i", "in.tsv", "-s", count}, dir.path());
    EXPECT_EQ(r.out, banner() + runLines("r", "in.tsv", "sampling_results.txt",
                                         2, count, "p"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(dir / "sampling_results.txt"), "r\tp\n");
  }
}

TEST(Run, OutputReplacesTheInputWhenBothAreOnePath) {
  ScratchDir dir;
  writeFile(dir / "data.tsv", kFruit);
  const Result r =
      run({"-i", "data.tsv", "-s", "2", "-o", "data.tsv"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readFile(dir / "data.tsv"), kFruitOut);
}

TEST(Run, ALongerExistingOutputKeepsNoOldBytes) {
  ScratchDir dir;
  writeFile(dir / "in.tsv", kFruit);
  writeFile(dir / "out.tsv", std::string(10000, 'x'));
  chmod((dir / "out.tsv").c_str(), 0640);
  EXPECT_EQ(run({"-i", "in.tsv", "-s", "2", "-o", "out.tsv"}, dir.path())
                .status,
            0);
  EXPECT_EQ(readFile(dir / "out.tsv"), kFruitOut);
  struct stat st;
  ASSERT_EQ(stat((dir / "out.tsv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(e2e::listDir(dir.path()),
            (std::vector<std::string>{"in.tsv", "out.tsv"}));
}

TEST(Run, OutputToANonRegularFileIsWrittenInPlace) {
  ScratchDir dir;
  writeFile(dir / "in.tsv", kFruit);
  const Result r =
      run({"-i", "in.tsv", "-s", "2", "-o", "/dev/stdout"}, dir.path());
  EXPECT_EQ(r.status, 0);
  const std::string report =
      "\n**** Sampling report ****\nAll done.\nInput file used:\tin.tsv\n"
      "Sampled pairs saved to:\t/dev/stdout\n"
      "Found 2 elements of region for which we sampled 2 product each.\n\n";
  EXPECT_EQ(r.out, banner() + "Loading input..\n"
                              "Sorting input data by region and then prob..\n"
                              "Aggregating data..\n"
                              "Sampling..\n"
                              "Printing output..\n" +
                       kFruitOut + report);
}

// ---------------------------------------------------------------------------
// Every way a run ends with status 1

const char kStagesToSampling[] =
    "Loading input..\n"
    "Sorting input data by r and then prob..\n"
    "Aggregating data..\n"
    "Sampling..\n";

TEST(Failures, StatusOneWithOneErrorLineAndNoOutput) {
  const struct {
    const char* name;
    std::string input;           // written to in.tsv unless empty-named
    std::vector<std::string> args;
    std::string out;             // after the banner
    std::string err;
  } cases[] = {
      {"missing input file", "", {"-i", "nothere.tsv", "-s", "1"},
       "Loading input..\n", "Error: input file could not be opened\n"},
      {"input is a directory", "", {"-i", "sub", "-s", "1"},
       "Loading input..\n", "Error: input file could not be opened\n"},
      {"draw beyond the total", "r\tp\nA\tx\t1\nB\tp\t0.2\nB\tq\t0.1\n",
       {"-i", "in.tsv", "-s", "1"}, kStagesToSampling, kDrawFailure},
      {"draw failure in a later draw", "r\tp\nB\tp\t0.5\nB\tq\t0.35\n",
       {"-i", "in.tsv", "-s", "5"}, kStagesToSampling, kDrawFailure},
      // The output is opened right after the input, before any data is read.
      {"output directory missing", "r\tp\nA\tx\t1\n",
       {"-i", "in.tsv", "-s", "1", "-o", "no/such/dir/out.tsv"},
       "Loading input..\n", "Error: file could not be opened for writing\n"},
      {"output path is a directory", "r\tp\nA\tx\t1\n",
       {"-i", "in.tsv", "-s", "1", "-o", "sub"}, "Loading input..\n",
       "Error: file could not be opened for writing\n"},
      {"missing input and output directory", "",
       {"-i", "nothere.tsv", "-s", "1", "-o", "no/such/dir/out.tsv"},
       "Loading input..\n", "Error: input file could not be opened\n"},
      {"line with one field", "r\tp\nA\tx\t1\nA x 1\n",
       {"-i", "in.tsv", "-s", "1"}, "Loading input..\n",
       "Error: in.tsv, line 3: found 1 field, but a data line needs 3 (first "
       "dimension, second dimension, probability); the field delimiter is "
       "tab: if the file uses another, give it with -d\n"},
      {"wrong delimiter", "r;p\nA;x;1\n", {"-i", "in.tsv", "-s", "1"},
       "Loading input..\n",
       "Error: in.tsv, line 2: found 1 field, but a data line needs 3 (first "
       "dimension, second dimension, probability); the field delimiter is "
       "tab: if the file uses another, give it with -d\n"},
      {"line with two fields", "r\tp\nA\tx\n", {"-i", "in.tsv", "-s", "1"},
       "Loading input..\n",
       "Error: in.tsv, line 2: found 2 fields, but a data line needs 3 (first "
       "dimension, second dimension, probability)\n"},
      {"no probability", "r\tp\nA\tx\t1\n\nA\ty\t \t\n",
       {"-i", "in.tsv", "-s", "1"}, "Loading input..\n",
       "Error: in.tsv, line 4: no probability: no field from the third on "
       "holds a number\n"},
      {"sum overflows", "r\tp\nA\tx\t1\nG\tx\t1e308\nG\ty\t1e308\n",
       {"-i", "in.tsv", "-s", "0"},
       "Loading input..\nSorting input data by r and then prob..\n"
       "Aggregating data..\n",
       "Error: the probabilities of r \"G\" add up to a sum beyond the largest "
       "double (1.7976931348623157e308); no draw can be made from it\n"},
      {"sum of saturated values overflows", "r\tp\nG\tx\t1e999\nG\ty\t1e999\n",
       {"-i", "in.tsv", "-s", "3"},
       "Loading input..\nSorting input data by r and then prob..\n"
       "Aggregating data..\n",
       "Error: the probabilities of r \"G\" add up to a sum beyond the largest "
       "double (1.7976931348623157e308); no draw can be made from it\n"},
      {"too many pairs", "r\tp\nA\tx\t1\nB\tx\t1\n",
       {"-i", "in.tsv", "-s", "2147483647"}, kStagesToSampling,
       "Error: 2 groups with 2147483647 draws each would make 4294967294 "
       "pairs; a run writes at most 2147483647 (lower -s)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    if (!c.input.empty()) writeFile(dir / "in.tsv", c.input);
    // A previous output must survive every failure untouched.
    writeFile(dir / "sampling_results.txt", "previous\n");
    const Result r = run(c.args, dir.path());
    EXPECT_EQ(r.out, banner() + c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readFile(dir / "sampling_results.txt"), "previous\n");
    std::vector<std::string> want = {"sampling_results.txt", "sub"};
    if (!c.input.empty()) want.insert(want.begin(), "in.tsv");
    EXPECT_EQ(e2e::listDir(dir.path()), want);
  }
}

TEST(Failures, ALostReportIsNoSuccess) {
  ScratchDir dir;
  writeFile(dir / "in.tsv", kFruit);
  const Result r = run({"-i", "in.tsv", "-s", "2", "-o", "out.tsv"},
                       dir.path(), {}, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: the report could not be written to standard output\n");
  EXPECT_EQ(readFile(dir / "out.tsv"), kFruitOut);
}

TEST(Failures, WriteErrorsAreReportedAndLeaveNoReport) {
  ScratchDir dir;
  writeFile(dir / "in.tsv", kFruit);
  const Result r =
      run({"-i", "in.tsv", "-s", "2", "-o", "/dev/full"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, banner() + "Loading input..\n"
                              "Sorting input data by region and then prob..\n"
                              "Aggregating data..\n"
                              "Sampling..\n"
                              "Printing output..\n");
  EXPECT_EQ(r.err,
            "Error: writing the output file /dev/full failed: No space left "
            "on device\n");
}

// ---------------------------------------------------------------------------
// The same draws on every machine. Each case once went differently where
// doubles were evaluated in the x87 unit's 80-bit format; the cross check
// runs them on other targets too.

TEST(SameEverywhere, SumsNearTheLargestDoubleAndKeysOnThresholds) {
  const struct {
    const char* name;
    std::string input;
  } cases[] = {
      // 1.7976931348623157e308 + 5e291 rounds back to the largest double (a
      // wider sum would overflow once rounded).
      {"sum at the largest double",
       "g\tx\t1.7976931348623157e308\ng\ty\t5e291\n"},
      // 5.552e-17 + 0.840187716763466596... (1804289383 / 2^31, the first
      // threshold) rounds to that threshold exactly, so the first key is not
      // above it (rounding twice gives a key above it).
      {"key on the first threshold",
       "g\tx\t5.552e-17\ng\ty\t0.8401877167634665966033935546875\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    writeFile(dir / "in.tsv", c.input);
    const Result r = run({"-i", "in.tsv", "-n", "true", "-s", "1"}, dir.path());
    EXPECT_EQ(r.out,
              banner() + runLines("Dim1", "in.tsv", "sampling_results.txt", 1,
                                  "1", "Dim2"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(dir / "sampling_results.txt"), "Dim1\tDim2\ng\ty\n");
  }
}

// Rows "first" and "second" of group g hold the same text T and "third"
// holds 1; with thresholds 0.840 0.394 0.783 the draws are third, first,
// second as long as both rows get the same value (a smaller value for
// "second" would put it first). Where T stands in the read buffer decides
// which conversion reads it: near the buffer's start, within the fraction
// reader's window, it takes another path than further on. T is placed
// across that window by a first line of varying length (group z, sorted
// after g), and at the start of the second read piece (1 MiB today) by a
// line of "second" that straddles the piece boundary.
TEST(SameEverywhere, ATextHasOneValueWhereverItStandsInTheReadBuffer) {
  // Texts that once converted differently near the buffer's start: larger
  // (the first), smaller (the second).
  const char* const texts[] = {"0.3980595000061041", "0.3991916662088765"};
  const std::string tieDraws = "g\tthird\ng\tfirst\ng\tsecond\n";
  for (const char* text : texts) {
    const std::string t = text;
    const std::string rows =
        "g\tfirst\t" + t + "\ng\tsecond\t" + t + "\ng\tthird\t1\n";
    // -1: no first line, so "first" ends 26 bytes into the buffer; each
    // further byte of the first line moves it one on, past the fraction
    // reader's 33 bytes from pad 2 on.
    for (int pad = -1; pad <= 40; pad += pad < 8 ? 1 : 4) {
      SCOPED_TRACE(t + ", first line of " + std::to_string(pad));
      ScratchDir dir;
      const std::string name(static_cast<size_t>(pad < 0 ? 0 : pad), 'n');
      writeFile(dir / "in.tsv", (pad < 0 ? "" : "z\t" + name + "\t1\n") + rows);
      const Result r =
          run({"-i", "in.tsv", "-n", "true", "-s", "3"}, dir.path());
      EXPECT_EQ(r.out,
                banner() + runLines("Dim1", "in.tsv", "sampling_results.txt",
                                    pad < 0 ? 1 : 2, "3", "Dim2"));
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
      const std::string zDraws =
          pad < 0 ? "" : "z\t" + name + "\nz\t" + name + "\nz\t" + name + "\n";
      EXPECT_EQ(readFile(dir / "sampling_results.txt"),
                "Dim1\tDim2\n" + tieDraws + zDraws);
    }
    for (const size_t before : {1u, 9u, 20u}) {
      SCOPED_TRACE(t + ", " + std::to_string(before) +
                   " bytes of second before 1 MiB");
      ScratchDir dir;
      std::string in =
          "z\t" + std::string(40, 'n') + "\t1\ng\tfirst\t" + t + "\n";
      const size_t boundary = size_t{1} << 20;
      // One z row of 6 to 11 bytes, then rows of 6 up to the boundary.
      const size_t nameSize = (boundary - before - in.size() - 5) % 6;
      in += "z\t" + std::string(nameSize == 0 ? 6 : nameSize, 'p') + "\t1\n";
      while (in.size() < boundary - before) in += "z\tp\t1\n";
      ASSERT_EQ(in.size(), boundary - before);
      in += "g\tsecond\t" + t + "\ng\tthird\t1\n";
      writeFile(dir / "in.tsv", in);
      const Result r =
          run({"-i", "in.tsv", "-n", "true", "-s", "3"}, dir.path());
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
      const std::string z = "z\t" + std::string(40, 'n') + "\n";
      EXPECT_EQ(readFile(dir / "sampling_results.txt"),
                "Dim1\tDim2\n" + tieDraws + z + z + z);
    }
  }
}

// A group large enough in rows or in draws is sorted and drawn by all the
// workers together, each taking a share of its draws; the output, the
// report and any error are those of one worker. Cases: a group of 140,000
// rows in unsorted order with ties between small groups, drawn 5 or
// 150,000 times; groups drawn
// 600,000 times each, in one replicate or three; a large group whose draws fail; and one drawn after
// an earlier group has failed, so that only the first failure counts.
TEST(SameEverywhere, ALargeGroupSharedByTheWorkersDrawsAsOneWorkerDoes) {
  const auto bigGroup = [](const std::string& name, int rows, double total) {
    std::string in;
    for (int i = 0; i < rows; ++i) {
      // 1 .. 97 parts of the total, in a scrambled order with many ties.
      const int parts = (i * 7919) % 97 + 1;
      in += name + "\tr" + std::to_string(i) + "\t" +
            std::to_string(total * parts / (49.0 * rows)) + "\n";
    }
    return in;
  };
  const struct {
    const char* name;
    std::string input;
    const char* count;
    const char* lastDraw;  // a line of the last group's, when drawn
    std::vector<std::string> options = {};
  } cases[] = {
      {"many rows",
       "a\tx\t0.5\na\ty\t0.5\n" + bigGroup("big", 140000, 1.25) +
           "c\tu\t0.25\nc\tv\t0.75\n",
       "5", "\nc\tv\n"},
      {"many draws", "a\tx\t0.25\na\ty\t0.75\nb\tz\t1\nb\tw\t0\n",
       "600000", "\nb\tz\n"},
      // The large group's draws are searched in order of their values.
      {"many rows, many draws",
       "a\tx\t0.5\na\ty\t0.5\n" + bigGroup("big", 140000, 1.25) +
           "c\tu\t0.25\nc\tv\t0.75\n",
       "150000", "\nc\tv\n"},
      // Megabytes of output per replicate: a worker's replicate is handed
      // on in parts while it waits for the one before.
      {"many draws, replicates",
       "a\tx\t0.25\na\ty\t0.75\nb\tz\t1\nb\tw\t0\n", "300000",
       "\n3\tb\tz\n", {"--replicates", "3"}},
      {"failing draws",
       "a\tx\t1\n" + bigGroup("big", 140000, 0.5) + "c\tu\t1\n", "5", ""},
      {"after a failure",
       "a\tx\t0.1\n" + bigGroup("big", 140000, 0.5) + "c\tu\t1\n", "5", ""},
      // Replicates taken after the failure hand on empty pieces.
      {"after a failure, replicates",
       "a\tx\t0.1\n" + bigGroup("big", 140000, 0.5) + "c\tu\t1\n", "5", "",
       {"--replicates", "40"}},
      {"weights normalized, another seed",
       "a\tx\t0.1\n" + bigGroup("big", 140000, 0.5) + "c\tu\t1\n", "5",
       "\nc\tu\n", {"--normalize", "--seed", "7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    writeFile(dir / "in.tsv", c.input);
    Result alone;
    std::string aloneOutput;
    for (const char* threads : {"1", "2", "7"}) {
      SCOPED_TRACE(threads);
      std::vector<std::string> args = {"-i", "in.tsv", "-n", "true",
                                       "-s", c.count, "--threads", threads,
                                       "-o", "out.tsv"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      const Result r = run(args, dir.path());
      const std::string output =
          e2e::exists(dir / "out.tsv") ? readFile(dir / "out.tsv") : "";
      if (std::string(threads) == "1") {
        alone = r;
        aloneOutput = output;
        continue;
      }
      EXPECT_EQ(r.out, alone.out);
      EXPECT_EQ(r.err, alone.err);
      EXPECT_EQ(r.status, alone.status);
      EXPECT_TRUE(output == aloneOutput) << "the output files differ";
    }
    const bool fails = std::string(c.name).find("fail") != std::string::npos;
    EXPECT_EQ(alone.err.empty(), !fails) << alone.err;
    EXPECT_EQ(alone.status, fails ? 1 : 0);
    if (fails) {
      EXPECT_EQ(alone.err,
                std::string("Opss... found a random number higher than the "
                            "cumProb for individual ") +
                    (std::string(c.name) == "failing draws" ? "big" : "a") +
                    ". Sure the sum of the probability is 1 ??\n");
    } else {
      EXPECT_NE(aloneOutput.find(c.lastDraw), std::string::npos);
    }
  }
}

}  // namespace
