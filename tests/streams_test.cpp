// End-to-end tests of the tool in pipelines: the sample on standard output,
// quiet runs, a closed pipe, columns by name or number, progress on a
// terminal, and inputs whose encoding or line ends cannot be read as they
// are.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"

namespace {

using namespace e2e;  // the harness: run(), fixtures, expected texts

// The tool's command line for a shell, each word quoted.
std::string shellTool() {
  // Builds text that callers put straight in front of the tool's options inside a sh or bash
  // command. The single quotes keep spaces and shell characters in a path literal, so a word must
  // not contain a single quote itself.
  std::string line;
  for (const std::string& word : e2e::toolCommand()) {
    // The space after each word also separates the last one from the options the caller appends.
    line += "'" + word + "' ";
  }
  return line;
}

// Asks the shell through "command -v", whose status is 0 only when the name is found. `name` goes
// into the shell text unquoted, so pass a plain command name.
bool haveCommand(const std::string& name) {
  return e2e::runCommand({"sh", "-c", "command -v " + name}, {}, "/").status ==
         0;
}

TEST(Streams, StandardOutputCarriesOnlyTheSample) {
  ScratchDir dir;
  writeFile(dir / "in.tsv", kFruit);
  const Result r = run({"-i", "in.tsv", "-s", "2", "-o", "-"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kFruitOut);
  // With "-o -" the banner and report move to standard error, where they name the output as "-".
  // Standard output can then be piped on without filtering.
  EXPECT_EQ(r.err, banner() + runLines("region", "in.tsv", "-", 2, "2",
                                       "product"));
  // The same bytes as the file the run writes otherwise.
  const Result file = run({"-i", "in.tsv", "-s", "2", "-o", "out.tsv"},
                          dir.path());
  EXPECT_EQ(readFile(dir / "out.tsv"), r.out);
  // "-" must be taken as standard output and not as the name of a file to create.
  EXPECT_FALSE(e2e::exists(dir / "-"));
}

// Errors and warnings still reach standard error under -q. An unknown option brings only a
// warning, so that run goes on to write its sample and ends with status 0.
TEST(Streams, QuietRunsWriteNothingButErrors) {
  ScratchDir dir;
  writeFile(dir / "in.tsv", kFruit);
  writeFile(dir / "bad.tsv", "region\tproduct\nnorth\tplum\n");
  const struct {
    std::vector<std::string> args;
    // Both streams are compared in full, so a single stray report line fails the case.
    std::string out, err;
    int status;
  } cases[] = {
      {{"-i", "in.tsv", "-s", "2", "-q", "-o", "out.tsv"}, "", "", 0},
      {{"-i", "in.tsv", "-s", "2", "--quiet", "-o", "-"}, kFruitOut, "", 0},
      {{"-i", "bad.tsv", "-s", "2", "-q", "-o", "out.tsv"},
       "",
       "Error: bad.tsv, line 2: found 2 fields, but a data line needs 3 "
       "(first dimension, second dimension, probability)\n",
       1},
      {{"-i", "in.tsv", "-s", "2", "-q", "-o", "out.tsv", "--bogus"},
       "",
       "Warning: unknown option --bogus ignored\n",
       0},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE("args:" + shown);
    const Result r = run(c.args, dir.path());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
  // The cases share one directory, so this is the file left by the last of them, the run with the
  // unknown option.
  EXPECT_EQ(readFile(dir / "out.tsv"), kFruitOut);
}

// A sample far larger than a pipe holds.
std::string manyGroups() {
  // Each group has one value with probability 1, so the output is predictable. With -s 10 the
  // 20000 groups give 200000 rows, about 3.3 million bytes, so the tool is still writing when the
  // reader leaves.
  std::string text = "g\tv\tp\n";
  for (int i = 0; i < 20000; ++i) {
    text += "group" + std::to_string(i) + "\tvalue\t1\n";
  }
  return text;
}

// "head -n 1" exits after the header, which closes the pipe while the tool still has rows to
// write. Bash is needed for PIPESTATUS, whose first entry is the tool's status; the plain status
// of the pipeline would be that of head.
TEST(Streams, AClosedPipeEndsTheRunLikeOtherUnixTools) {
  ScratchDir dir;
  writeFile(dir / "in.tsv", manyGroups());
  // The usual end: killed by SIGPIPE (status 141 in a shell), no message.
  const Result r = e2e::runCommand(
      {"bash", "-c",
       shellTool() +
           "-i in.tsv -s 10 -o - 2>err.txt | head -n 1; echo \"status "
           "${PIPESTATUS[0]}\""},
      {}, dir.path());
  // A shell reports death by a signal as 128 plus its number, and SIGPIPE is 13, hence 141.
  EXPECT_EQ(r.out, "g\tv\nstatus 141\n");
  EXPECT_EQ(readFile(dir / "err.txt").find("Error"), std::string::npos);
  // Where SIGPIPE is ignored, the closed pipe is a failed write.
  const Result ignored = e2e::runCommand(
      {"bash", "-c",
       "trap '' PIPE; " + shellTool() +
           "-i in.tsv -s 10 -o - 2>err.txt | head -n 1; echo \"status "
           "${PIPESTATUS[0]}\""},
      {}, dir.path());
  // A signal ignored in the shell stays ignored in the programs it starts. The write then returns
  // an error instead of killing the tool, which ends with its ordinary failure status 1.
  EXPECT_EQ(ignored.out, "g\tv\nstatus 1\n");
  const std::string err = readFile(dir / "err.txt");
  // The message names the output as "-", as given on the command line. The rest of err.txt is the
  // run's report, so the text is searched for and not compared whole.
  EXPECT_NE(err.find("Error: writing the output file - failed: Broken pipe\n"),
            std::string::npos)
      << err;
}

// The order in --columns sets the role of each column: first dimension, second dimension,
// probability. "4,2,3" on bare.tsv therefore reads region, product and weight from fields 4, 2 and
// 3.
TEST(Streams, ColumnsByNameOrNumber) {
  ScratchDir dir;
  writeFile(dir / "wide.tsv",
            "id\tproduct\tweight\tregion\tnote\n"
            "1\tkiwi\t1\tsouth\tx\n"
            "2\tplum\t0.5\tnorth\ty\n"
            "3\tapple\t0.2\tnorth\tz\n"
            "4\tpear\t0.3\tnorth\t\n");
  // The same data without id header and note column; having no names, its columns can be picked by
  // number only, and the output header falls back to Dim1 and Dim2.
  writeFile(dir / "bare.tsv",
            "1\tkiwi\t1\tsouth\n2\tplum\t0.5\tnorth\n3\tapple\t0.2\tnorth\n"
            "4\tpear\t0.3\tnorth\n");
  writeFile(dir / "short.tsv", "a\tb\tc\tp\nA\tx\t\t1\nB\ty\n");
  const struct {
    std::vector<std::string> args;
    // "<missing>" is what readFile is expected to give when the run left no output file, so failed
    // cases also check that nothing was written.
    std::string output;
    std::string err;
  } cases[] = {
      {{"-i", "wide.tsv", "--columns", "region,product,weight"}, kFruitOut,
       ""},
      {{"-i", "bare.tsv", "-n", "true", "--columns", "4,2,3"},
       "Dim1\tDim2\nnorth\tplum\nnorth\tpear\nsouth\tkiwi\nsouth\tkiwi\n", ""},
      {{"-i", "wide.tsv", "--columns", "region,product,prob"}, "<missing>",
       "Error: wide.tsv has no column named \"prob\"; its header line names "
       "\"id\", \"product\", \"weight\", \"region\", \"note\"\n"},
      {{"-i", "wide.tsv", "--columns", "region,product"}, "<missing>",
       "Error: --columns takes three columns separated by commas (first "
       "dimension, second dimension, probability), not \"region,product\"\n"},
      {{"-i", "bare.tsv", "-n", "true", "--columns", "4,product,3"},
       "<missing>",
       "Error: without a header line (-n true) --columns takes column "
       "numbers from 1, not \"product\"\n"},
      {{"-i", "short.tsv", "--columns", "a,b,p"}, "<missing>",
       "Error: short.tsv, line 3: found 2 fields, but --columns needs field "
       "4\n"},
      {{"-i", "short.tsv", "--columns", "a,b,c"}, "<missing>",
       "Error: short.tsv, line 2: no probability: field 3 holds no number\n"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE("args:" + shown);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-s", "2", "-o", "out.tsv"});
    const Result r = run(args, dir.path());
    EXPECT_EQ(r.err, c.err);
    // The status follows from the expected error text: a case with an error must end with 1, one
    // without it with 0.
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    // The file is removed after this check, so that a later case expecting "<missing>" does not
    // find the sample of an earlier one.
    EXPECT_EQ(readFile(dir / "out.tsv"), c.output);
    ::unlink((dir / "out.tsv").c_str());
  }
}

// The command script runs the tool on a pseudo-terminal, so the tool sees a terminal even when the
// tests run without one. Its -e option passes on the tool's exit status, and both streams of the
// tool arrive together in r.out.
TEST(Streams, ProgressShowsOnATerminalOnly) {
  if (!haveCommand("script") || !haveCommand("bash")) {
    GTEST_SKIP() << "needs script (util-linux) and bash";
  }
  ScratchDir dir;
  // The input comes through a FIFO that stays open over a second, so the
  // loading lasts long enough for the progress line.
  ASSERT_EQ(::mkfifo((dir / "in.fifo").c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until someone opens it for reading, so the feeder needs its
  // own thread while the main one starts the tool. Closing the descriptor at the end gives the
  // tool its end of file.
  std::thread feeder([&dir] {
    const int fd = ::open((dir / "in.fifo").c_str(), O_WRONLY);
    if (fd < 0) return;
    const std::string head = "region\tproduct\nsouth\tkiwi\t1\n";
    const std::string rest = "north\tplum\t0.5\nnorth\tapple\t0.2\nnorth\tpear\t0.3\n";
    (void)!::write(fd, head.data(), head.size());
    // The header and one data line are already sent, so the tool is in the middle of loading
    // during this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    (void)!::write(fd, rest.data(), rest.size());
    ::close(fd);
  });
  const Result r = e2e::runCommand(
      {"script", "-qfec",
       shellTool() + "-i in.fifo -s 2 -o out.tsv --threads 2", "/dev/null"},
      {}, dir.path());
  // The thread is joined before any check, as `dir` is captured by reference and must outlive it.
  feeder.join();
  EXPECT_EQ(r.status, 0) << r.out;
  // The carriage return brings the cursor back to the start, so each update overwrites the one
  // before.
  EXPECT_NE(r.out.find("\rLoading input: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" read, "), std::string::npos) << r.out;
  // A carriage return followed by the terminal's erase-to-end-of-line sequence clears the progress
  // line, so that later output does not run into its remains.
  EXPECT_NE(r.out.find("\r\033[K"), std::string::npos) << r.out;
  EXPECT_EQ(readFile(dir / "out.tsv"), kFruitOut);
  // Without a terminal, nothing of it.
  writeFile(dir / "in.tsv", kFruit);
  const Result plain =
      run({"-i", "in.tsv", "-s", "2", "-o", "out.tsv"}, dir.path());
  EXPECT_EQ(plain.err, "");
  // The colon and space matter here: the ordinary report has its own "Loading input.." line, which
  // is allowed.
  EXPECT_EQ(plain.out.find("Loading input: "), std::string::npos);
}

// A UTF-32 little-endian mark, FF FE 00 00, begins with the UTF-16 one, FF FE, so the longer mark
// has to be recognised first. Carriage returns are refused only when they act as line ends: the
// text with two of them is an error, while a single one at the end stays part of the header and
// comes out before the line feed.
TEST(Streams, EncodingsAndLineEndsThatCannotBeReadAsTheyAre) {
  ScratchDir dir;
  const struct {
    const char* name;
    // The UTF-16 and UTF-32 texts hold zero bytes, so they are built with an explicit length;
    // without it the string would end at the first zero.
    std::string text;
    // Options for this case alone. With "-n true" the mark stands right before data: if it were
    // kept, the first line would form a group of its own instead of sharing group x with the
    // second.
    std::vector<std::string> extra;
    std::string err;
    std::string output;
  } cases[] = {
      {"UTF-8 byte-order mark skipped",
       std::string("\xEF\xBB\xBF") + kFruit, {}, "", kFruitOut},
      {"UTF-8 byte-order mark before data",
       "\xEF\xBB\xBFx\ta\t1\nx\tb\t0\n", {"-n", "true"}, "",
       "Dim1\tDim2\nx\ta\nx\ta\n"},
      {"UTF-16 little-endian", std::string("\xFF\xFEr\0\t\0", 6), {},
       "Error: in.tsv starts with a UTF-16 byte-order mark; the input file "
       "must be UTF-8 (convert it, for example with iconv -f UTF-16 -t "
       "UTF-8)\n",
       "<missing>"},
      {"UTF-16 big-endian", std::string("\xFE\xFF\0r\0\t", 6), {},
       "Error: in.tsv starts with a UTF-16 byte-order mark; the input file "
       "must be UTF-8 (convert it, for example with iconv -f UTF-16 -t "
       "UTF-8)\n",
       "<missing>"},
      {"UTF-32 little-endian", std::string("\xFF\xFE\0\0r\0\0\0", 8), {},
       "Error: in.tsv starts with a UTF-32 byte-order mark; the input file "
       "must be UTF-8 (convert it, for example with iconv -f UTF-32 -t "
       "UTF-8)\n",
       "<missing>"},
      {"carriage returns alone", "region\tproduct\rsouth\tkiwi\t1\r", {},
       "Error: in.tsv: its lines end in a carriage return alone (no line "
       "feed anywhere); lines must end in a line feed (LF or CR LF)\n",
       "<missing>"},
      {"one carriage return is data", "region\tproduct\r", {}, "",
       "region\tproduct\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "in.tsv", c.text);
    std::vector<std::string> args = {"-i", "in.tsv", "-s", "2", "-o",
                                     "out.tsv"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Result r = run(args, dir.path());
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    // The case with only a header expects just that header back: an input without data lines is a
    // successful run with an empty sample.
    EXPECT_EQ(readFile(dir / "out.tsv"), c.output);
    ::unlink((dir / "out.tsv").c_str());
  }
}

}  // namespace
