// End-to-end tests of the input in pipelines: standard input (`-i -`) from
// a pipe and from a file, and compressed input (gzip, zstd, xz, bzip2) from
// a file and from a pipe. The compressed files are made at test time with
// the formats' own command-line tools; a format whose tool is missing is
// skipped, saying so. A format this build has no library for must be refused
// with the error that names the missing support.
#include <gtest/gtest.h>

#include <cstdlib>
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
using e2e::Stdin;
using e2e::writeFile;

using Names = std::vector<std::string>;

// 200,000 data lines in 50,000 groups (about 3 MB, several pieces of every
// buffer on the way), and the 150,000 pairs that -s 3 draws from them.
std::string manyGroups() {
  std::string text = "region\tproduct\n";
  for (int g = 0; g < 50000; ++g) {
    const std::string group = std::to_string(g);
    for (const char* item :
         {"\tkiwi\t0.1\n", "\tplum\t0.2\n", "\tpear\t0.3\n", "\tfig\t0.4\n"}) {
      text += 'g';
      text += group;
      text += item;
    }
  }
  return text;
}

struct Format {
  const char* name;
  const char* tool;  // compresses standard input to standard output
  const char* extension;
  bool builtIn;
};

const Format kFormats[] = {
    {"gzip", "gzip -c", ".gz",
#if defined(WP2D_HAVE_ISAL) || defined(WP2D_HAVE_ZLIB)
     true
#else
     false
#endif
    },
    {"zstd", "zstd -q -c", ".zst",
#if defined(WP2D_HAVE_ZSTD)
     true
#else
     false
#endif
    },
    {"xz", "xz -c", ".xz",
#if defined(WP2D_HAVE_LZMA)
     true
#else
     false
#endif
    },
    {"bzip2", "bzip2 -c", ".bz2",
#if defined(WP2D_HAVE_BZIP2)
     true
#else
     false
#endif
    },
};

// Whether the format's command-line tool is installed.
bool haveTool(const Format& f) {
  const std::string program =
      std::string(f.tool).substr(0, std::string(f.tool).find(' '));
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) ==
         0;
}

// Compresses `text` with the format's tool and returns the compressed bytes.
std::string compress(const Format& f, const std::string& text,
                     const ScratchDir& dir) {
  writeFile(dir / "plain.tmp", text);
  const std::string command = std::string(f.tool) + " <'" +
                              (dir / "plain.tmp") + "' >'" +
                              (dir / "packed.tmp") + "'";
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "failed: " << command;
    return "";
  }
  return readFile(dir / "packed.tmp");
}

std::string missingSupport(const Format& f, const std::string& input) {
  return "Error: reading the input file " + input +
         " failed: it is compressed with " + f.name +
         ", but this build of weightedpicker2d has no " + f.name + " support\n";
}

// What a complete run on the sample input with -s 3 gives, found by running
// the plain file: standard output with the input named `input`, the output
// file.
class PipelineInput : public ::testing::Test {
 protected:
  // A failure here is reported by every test of the suite (in SetUp): a
  // failing SetUpTestSuite would only mark them skipped, which CTest counts
  // as no failure.
  static void SetUpTestSuite() {
    text_ = new std::string(manyGroups());
    sample_ = new std::string();
    setupProblem_ = new std::string();
    ScratchDir dir;
    writeFile(dir / "in.tsv", *text_);
    const Result r =
        run({"-i", "in.tsv", "-s", "3", "-o", "out.tsv"}, dir.path());
    *sample_ = readFile(dir / "out.tsv");
    if (r.status != 0 || !r.err.empty() || sample_->size() != 1706717u) {
      *setupProblem_ = "the plain run failed: status " +
                       std::to_string(r.status) + ", " +
                       std::to_string(sample_->size()) +
                       " bytes of output, standard error:\n" + r.err;
    }
  }
  static void TearDownTestSuite() {
    delete text_;
    delete sample_;
    delete setupProblem_;
  }

  void SetUp() override {
    if (!setupProblem_->empty()) FAIL() << *setupProblem_;
  }

  static std::string stdoutFor(const std::string& input) {
    return banner() +
           runLines("region", input, "out.tsv", 50000, "3", "product");
  }

  // Runs -i `input` -s 3 -o out.tsv with standard input `in`, and checks
  // that it gives the plain file's run.
  static void expectPlainRun(const ScratchDir& dir, const std::string& input,
                             const Stdin& in = {}) {
    const Result r = run({"-i", input, "-s", "3", "-o", "out.tsv"}, dir.path(),
                         {}, "", false, in);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, stdoutFor(input));
    const std::string got = readFile(dir / "out.tsv");
    EXPECT_TRUE(got == *sample_)
        << "out.tsv holds " << got.size() << " bytes that differ from the "
        << sample_->size() << " of the plain run";
  }

  // Checks a run that must fail at loading with the line `err`: status 1,
  // no report, the previous output file left as it was.
  static void expectCleanFailure(const ScratchDir& dir,
                                 const std::string& input,
                                 const std::string& err, const Stdin& in = {}) {
    writeFile(dir / "out.tsv", "previous\n");
    const Result r = run({"-i", input, "-s", "3", "-o", "out.tsv"}, dir.path(),
                         {}, "", false, in);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, banner() + "Loading input..\n");
    EXPECT_EQ(readFile(dir / "out.tsv"), "previous\n");
  }

  static std::string* text_;
  static std::string* sample_;
  static std::string* setupProblem_;
};

std::string* PipelineInput::text_ = nullptr;
std::string* PipelineInput::sample_ = nullptr;
std::string* PipelineInput::setupProblem_ = nullptr;

// ---------------------------------------------------------------------------
// Standard input

// `-i -` reads standard input, whether a pipe or a file was put there, and
// the report names the input "-" as given; /dev/stdin works as before.
TEST_F(PipelineInput, StandardInputFromAPipeOrAFile) {
  ScratchDir dir;
  writeFile(dir / "in.tsv", *text_);
  const struct {
    const char* name;
    const char* input;
    Stdin in;
  } cases[] = {
      {"- from a pipe", "-", {Stdin::kPipe, *text_}},
      {"- from a file", "-", {Stdin::kFile, "in.tsv"}},
      {"/dev/stdin from a pipe", "/dev/stdin", {Stdin::kPipe, *text_}},
      {"/dev/stdin from a file", "/dev/stdin", {Stdin::kFile, "in.tsv"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectPlainRun(dir, c.input, c.in);
    EXPECT_EQ(e2e::listDir(dir.path()), (Names{"in.tsv", "out.tsv"}));
  }
}

// Empty standard input is an empty input; a bad line names the input "-".
TEST_F(PipelineInput, StandardInputEmptyOrWithABadLine) {
  ScratchDir dir;
  const Result empty = run({"-i", "-", "-s", "3", "-o", "out.tsv"}, dir.path());
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out,
            banner() + runLines("Dim1", "-", "out.tsv", 0, "3", "Dim2"));
  EXPECT_EQ(readFile(dir / "out.tsv"), "Dim1\tDim2\n");

  expectCleanFailure(
      dir, "-",
      "Error: -, line 3: found 1 field, but a data line needs 3 (first "
      "dimension, second dimension, probability); the field delimiter is "
      "tab: if the file uses another, give it with -d\n",
      {Stdin::kPipe, "r\tp\nA\tx\t1\nA;y;1\n"});
}

// ---------------------------------------------------------------------------
// Compressed input

// Each format, from a file and through standard input, gives the plain
// file's run byte for byte (the report names the input as given).
TEST_F(PipelineInput, EachCompressedFormatGivesThePlainRun) {
  int tested = 0;
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    if (!haveTool(f)) {
      std::cout << "[ skipped  ] " << f.name << ": " << f.tool
                << " is not installed\n";
      continue;
    }
    ScratchDir dir;
    const std::string packed = compress(f, *text_, dir);
    const std::string file = std::string("in.tsv") + f.extension;
    writeFile(dir / file, packed);
    if (!f.builtIn) {
      expectCleanFailure(dir, file, missingSupport(f, file));
      expectCleanFailure(dir, "-", missingSupport(f, "-"),
                         {Stdin::kPipe, packed});
      continue;
    }
    ++tested;
    expectPlainRun(dir, file);
    expectPlainRun(dir, "-", {Stdin::kPipe, packed});
    expectPlainRun(dir, "-", {Stdin::kFile, file});
  }
  if (tested == 0) GTEST_SKIP() << "no format both built in and installed";
}

// Compressed parts written one after another are one stream: gzip members
// (as `cat a.gz b.gz` makes them), zstd frames, xz and bzip2 streams.
TEST_F(PipelineInput, ConcatenatedCompressedPartsAreOneStream) {
  const size_t cut = text_->find('\n', text_->size() / 3) + 1;
  int tested = 0;
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    if (!f.builtIn || !haveTool(f)) continue;
    ++tested;
    ScratchDir dir;
    const std::string packed = compress(f, text_->substr(0, cut), dir) +
                               compress(f, text_->substr(cut), dir);
    const std::string file = std::string("in.tsv") + f.extension;
    writeFile(dir / file, packed);
    expectPlainRun(dir, file);
    expectPlainRun(dir, "-", {Stdin::kPipe, packed});
  }
  if (tested == 0) GTEST_SKIP() << "no format both built in and installed";
}

// A compressed file cut short, damaged in the middle or followed by other
// bytes fails the run: status 1, one error line that says what is wrong, no
// report, and the output file as it was. Damage in the middle garbles the
// lines before the checksum shows it; the error names the damage, not the
// garbled line.
TEST_F(PipelineInput, TruncatedOrCorruptCompressedInputFailsCleanly) {
  int tested = 0;
  for (const Format& f : kFormats) {
    if (!f.builtIn || !haveTool(f)) continue;
    ++tested;
    ScratchDir dir;
    const std::string packed = compress(f, *text_, dir);
    const std::string name = f.name;
    std::string damaged = packed;
    damaged[damaged.size() / 2] ^= 0x55;
    const struct {
      const char* what;
      std::string bytes;
      std::string reason;
    } cases[] = {
        {"cut short", packed.substr(0, packed.size() * 3 / 5),
         "the " + name + " data is truncated"},
        {"cut in its last bytes", packed.substr(0, packed.size() - 1),
         "the " + name + " data is truncated"},
        {"damaged", damaged, "the " + name + " data is corrupt"},
        {"followed by text", packed + "A\tx\t1\nB\ty\t1\nC\tz\t1\n",
         name == "xz" ? "the xz data is corrupt"
                      : "the " + name +
                            " data is followed by bytes that are "
                            "not " +
                            name + " data"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(name + " " + c.what);
      writeFile(dir / "in.bin", c.bytes);
      expectCleanFailure(
          dir, "in.bin",
          "Error: reading the input file in.bin failed: " + c.reason + "\n");
      expectCleanFailure(
          dir, "-",
          "Error: reading the input file - failed: " + c.reason + "\n",
          {Stdin::kPipe, c.bytes});
      EXPECT_EQ(e2e::listDir(dir.path()),
                (Names{"in.bin", "out.tsv", "packed.tmp", "plain.tmp"}));
    }
  }
  if (tested == 0) GTEST_SKIP() << "no format both built in and installed";
}

// Text is never taken for compressed data: a file that starts like a bzip2
// header, or with other magic-like text, is read as the text it is.
TEST_F(PipelineInput, TextThatStartsLikeASignatureIsReadAsText) {
  for (const char* head : {"BZh9", "BZh91AY", "(\xB5/", "PK"}) {
    SCOPED_TRACE(head);
    ScratchDir dir;
    writeFile(dir / "in.tsv", std::string(head) + "\tproduct\nA\tx\t1\n");
    const Result r =
        run({"-i", "in.tsv", "-s", "2", "-o", "out.tsv"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(dir / "out.tsv"),
              std::string(head) + "\tproduct\nA\tx\nA\tx\n");
  }
}

}  // namespace
