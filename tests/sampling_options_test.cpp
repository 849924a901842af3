// End-to-end tests of the sampling options: --seed, --replicates,
// --without-replacement and --normalize, alone and together.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_harness.h"

namespace {

using namespace e2e;  // the harness: run(), fixtures, expected texts

// Runs the tool in scratch directories and compares its status, both output streams and its output
// file with expected text. Fixed samples of the bundled example go through expectRuns, which adds
// a case's options to a common command line and has exampleRun build the matching report, with
// withReportLines slipping in the lines an option adds. Other tests write small inputs of their
// own and check either exact output or a property, such as distinct rows or equality between two
// runs. Tests share only constants and helpers, while runs inside one test may reuse a directory
// and overwrite its output file.
const char kExample[] = WP2D_SOURCE_DIR "/examples/fruit_by_region.tsv";

// `out`, standard output of a complete run, with `extra` report lines
// before the closing empty line.
std::string withReportLines(const std::string& out,
                            const std::string& extra) {
  // Drops the last newline of `out`, which is the closing empty line, and puts it back after
  // `extra`. Each line in `extra` must therefore bring its own newline; with an empty `extra` the
  // text comes back unchanged.
  return out.substr(0, out.size() - 1) + extra + "\n";
}

// Standard output of a complete run on the example with `count` draws.
std::string exampleRun(const std::string& count,
                       const std::string& extra = "",
                       const std::string& output = "out.tsv") {
  // The 4 is the number of regions in the example (north, south, west, östra), so it has to change
  // if the example gains or loses one. `count` stays the -s value even when replicates multiply
  // the rows.
  return withReportLines(
      banner() + runLines("region", kExample, output, 4, count, "product"),
      extra);
}

// A final newline adds no empty element, so the size is the number of lines, and empty text gives
// an empty vector. The row counts in the tests below rely on this.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// `args` holds only the options under test; expectRuns supplies input, count and output. `output`
// is the whole expected file, and `extraReport` the report lines the options add, empty when they
// add none.
struct Expected {
  std::vector<std::string> args;
  std::string output;
  std::string extraReport;
};

// `count` serves both as the -s value and as the count in the expected report, so the two cannot
// drift apart. Each case gets a fresh directory, which keeps an output file of an earlier case
// from satisfying a later one.
void expectRuns(const std::vector<Expected>& cases, const std::string& count) {
  for (const Expected& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE("args:" + shown);
    ScratchDir dir;
    std::vector<std::string> args = {"-i", kExample, "-s", count, "-o",
                                     "out.tsv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = run(args, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, exampleRun(count, c.extraReport));
    EXPECT_EQ(readFile(dir / "out.tsv"), c.output);
  }
}

// The sample drawn with no option at all, -s 2.
const char kDefault[] =
    "region\tproduct\nnorth\tplum\nnorth\tpear\nsouth\tkiwi\nsouth\tkiwi\n"
    "west\tgrape\nwest\tdate\n\xC3\xB6stra\tp\xC3\xA4ron\n"
    "\xC3\xB6stra\t\xC3\xA4pple\n";

// Both spellings, "--seed 1" and "--seed=1", must parse alike. One replicate must also leave no
// trace: kDefault has no replicate column, and the empty extra report means no "Replicates drawn"
// line.
TEST(SamplingOptions, SeedOneAndOneReplicateAreTheDefault) {
  expectRuns({{{}, kDefault, ""},
              {{"--seed", "1"}, kDefault, ""},
              {{"--seed=1", "--replicates=1"}, kDefault, ""},
              {{"--replicates", "1"}, kDefault, ""}},
             "2");
}

// Seed 0 must give the very bytes of the default run, while seed 42 must give a different sample,
// so a run that ignored --seed could not pass both cases.
TEST(SamplingOptions, SeedsStartTheSequenceAsTheCLibraryWould) {
  // Checked against srand(N) / rand() of the GNU C library: a seed of 0 is
  // taken as 1, and seeds from 2^31 on are seeds of their own.
  expectRuns(
      {{{"--seed", "0"}, kDefault, ""},
       {{"--seed", "42"},
        "region\tproduct\nnorth\tcherry\nnorth\tapple\nsouth\tkiwi\n"
        "south\tmango\nwest\tgrape\nwest\tgrape\n\xC3\xB6stra\t\xC3\xA4pple\n"
        "\xC3\xB6stra\t\xC3\xA4pple\n",
        ""}},
      "2");
}

TEST(SamplingOptions, ReplicateRIsTheSampleOfSeedSPlusRMinusOne) {
  ScratchDir dir;
  const Result all = run({"-i", kExample, "-s", "5", "-o", "all.tsv",
                          "--seed", "40", "--replicates", "4"},
                         dir.path());
  ASSERT_EQ(all.status, 0) << all.err;
  // Four replicates from seed 40 use seeds 40, 41, 42 and 43, and the report names both ends of
  // that range.
  EXPECT_EQ(all.out,
            exampleRun("5", "Replicates drawn:\t4 (seeds 40 to 43)\n",
                       "all.tsv"));
  const std::vector<std::string> got = lines(readFile(dir / "all.tsv"));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], "replicate\tregion\tproduct");
  for (int r = 1; r <= 4; ++r) {
    SCOPED_TRACE(r);
    // Replicate r is drawn again as a single run with seed 39 + r: r = 1 gives seed 40, r = 4
    // gives seed 43.
    const Result one = run({"-i", kExample, "-s", "5", "-o", "one.tsv",
                            "--seed", std::to_string(39 + r)},
                           dir.path());
    ASSERT_EQ(one.status, 0) << one.err;
    std::vector<std::string> want;
    for (const std::string& line : lines(readFile(dir / "one.tsv"))) {
      if (want.empty() && line == "region\tproduct") {
        // The placeholder makes `want` non-empty, so only the first line can be taken for the
        // header; a later line with the same text would count as data. It is removed after the
        // loop.
        want.push_back("");  // the header, matched above
        continue;
      }
      // A single run has no replicate column, so the number is put in front to match the rows of
      // the combined file.
      want.push_back(std::to_string(r) + "\t" + line);
    }
    want.erase(want.begin());
    // Four regions with 5 draws each make 20 rows a replicate, stored one replicate after another
    // below the header. Replicate 1 is at indices 1 to 20, replicate 4 at 61 to 80.
    const std::vector<std::string> mine(got.begin() + 1 + (r - 1) * 20,
                                        got.begin() + 1 + r * 20);
    EXPECT_EQ(mine, want);
  }
  // The header and 80 rows make 81 lines, so nothing may follow the last replicate.
  EXPECT_EQ(got.size(), 1u + 4 * 20);
}

// The only pair has probability 1, so every draw gives A and x. The replicate column's name is
// joined to the header with the input's ";", while the data rows are expected with tabs.
TEST(SamplingOptions, ReplicateHeaderUsesTheDelimiter) {
  ScratchDir dir;
  writeFile(dir / "in.txt", "r;p\nA;x;1\n");
  const Result r = run({"-i", "in.txt", "-d", ";", "-s", "1", "--replicates",
                        "2", "-o", "out.tsv"},
                       dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir / "out.tsv"), "replicate;r;p\n1\tA\tx\n2\tA\tx\n");
}

TEST(SamplingOptions, WithoutReplacementDrawsDistinctRows) {
  ScratchDir dir;
  // Weights of 0 are never drawn; a group with fewer drawable rows than the
  // count gives all of them, in draw order.
  writeFile(dir / "in.tsv",
            "user\titem\tweight\n"
            "ann\ta\t0.1\nann\tb\t0.2\nann\tc\t0.3\nann\td\t0.4\nann\te\t0\n"
            "bob\tx\t0\nbob\ty\t0\n"
            "cid\tp\t5\ncid\tq\t5\n");
  const Result r = run({"-i", "in.tsv", "-s", "3", "--without-replacement",
                        "-o", "out.tsv"},
                       dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // Two groups fall short of 3: bob, whose weights are all 0, and cid, with two drawable rows. ann
  // has four and is not counted, and bob's zero total is no error here.
  EXPECT_EQ(r.out, withReportLines(
                       banner() + runLines("user", "in.tsv", "out.tsv", 3,
                                           "3", "item"),
                       "Groups with fewer drawable rows than 3 (all of them "
                       "drawn):\t2\n"));
  const std::vector<std::string> got = lines(readFile(dir / "out.tsv"));
  // One header line, 3 rows for ann, none for bob and 2 for cid. The slices below depend on this
  // count, so the test stops here if it differs.
  ASSERT_EQ(got.size(), 1u + 3 + 0 + 2);
  // A set drops duplicates, so three elements out of three rows prove that no row was drawn twice,
  // whatever the order.
  std::set<std::string> ann(got.begin() + 1, got.begin() + 4);
  EXPECT_EQ(ann.size(), 3u);
  EXPECT_EQ(ann.count("ann\te"), 0u);
  EXPECT_EQ(std::set<std::string>(got.begin() + 4, got.end()),
            (std::set<std::string>{"cid\tp", "cid\tq"}));
}

// The 3000 rows fall into 97 groups of 30 or 31 rows, with weights from 1 to 13. No weight is 0,
// so every group can fill its 12 draws.
TEST(SamplingOptions, WithoutReplacementIsTheSameOnEveryWorkerCount) {
  ScratchDir dir;
  std::string text = "g\tv\tw\n";
  for (int i = 0; i < 3000; ++i) {
    text += 'g';
    text += std::to_string(i % 97);
    text += "\tv";
    text += std::to_string(i);
    text += '\t';
    text += std::to_string(1 + i % 13);
    text += '\n';
  }
  writeFile(dir / "in.tsv", text);
  std::string first;
  for (const char* threads : {"1", "2", "7"}) {
    SCOPED_TRACE(threads);
    const Result r =
        run({"-i", "in.tsv", "-s", "12", "--without-replacement", "--seed",
             "9", "--replicates", "3", "--threads", threads, "-o", "out.tsv"},
            dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = readFile(dir / "out.tsv");
    // The one-thread run becomes the reference for 2 and 7 threads. Its own comparison is trivial.
    if (first.empty()) first = out;
    EXPECT_EQ(out, first);
  }
  // 3 replicates of 97 groups with 12 draws are 3492 rows, plus the header. This rules out runs
  // that agree only because they all lack rows.
  EXPECT_EQ(lines(first).size(), 1u + 3 * 97 * 12);
}

TEST(SamplingOptions, NormalizeTakesWeightsRelativeToTheTotal) {
  ScratchDir dir;
  // Rome's weights add up to 0.8: a plain run fails at its first draw; with
  // --normalize the thresholds are scaled by 0.8 (and Oslo's by 8).
  writeFile(dir / "in.tsv",
            "city\tcolour\tweight\n"
            "Rome\tred\t0.5\nRome\tblue\t0.3\n"
            "Oslo\tgrey\t2\nOslo\tgreen\t6\nOslo\tnone\t0\n");
  const Result plain =
      run({"-i", "in.tsv", "-s", "3", "-o", "out.tsv"}, dir.path());
  // The same input and count are used in both runs, so --normalize alone turns status 1 into 0.
  EXPECT_EQ(plain.status, 1);
  // Keys are running sums of a city's weights in ascending order: Oslo has none 0, grey 0 + 2 = 2,
  // green 2 + 6 = 8. A draw takes the lowest key beyond its scaled threshold: 0.394 * 8 = 3.2
  // passes 2 and lands on green, and 0.198 * 0.8 = 0.16 stays under Rome's 0.3 and gives blue.
  // Oslo comes first in the output and takes the first three thresholds, although Rome leads the
  // input.
  const Result r = run({"-i", "in.tsv", "-s", "3", "--normalize", "-o",
                        "out.tsv"},
                       dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Thresholds 0.840 0.394 0.783 | 0.798 0.912 0.198: Oslo's keys are 0, 2,
  // 8 (scaled: 6.7, 3.2, 6.3); Rome's 0.3, 0.8 (scaled: 0.64, 0.73, 0.16).
  EXPECT_EQ(readFile(dir / "out.tsv"),
            "city\tcolour\nOslo\tgreen\nOslo\tgreen\nOslo\tgreen\n"
            "Rome\tred\nRome\tred\nRome\tblue\n");
}

TEST(SamplingOptions, ErrorsOfTheSamplingOptions) {
  ScratchDir dir;
  // Group A totals 0, which only the --normalize case objects to. Together with B it gives the 2
  // groups in the pair limit: 2 * 1000 * 3000000 = 6000000000.
  writeFile(dir / "in.tsv", "g\tv\tp\nA\tx\t0\nA\ty\t0\nB\tz\t1\n");
  writeFile(dir / "neg.tsv", "g\tv\tp\nA\tx\t0.5\nA\ty\t-0.5\n");
  const struct {
    std::vector<std::string> args;
    std::string err;
    // True when the error comes up only after loading has begun, false when the options alone are
    // enough to refuse the run. Seven seeds from 4294967290 would end at 4294967296, one past the
    // limit, which needs no input to see.
    bool ranStages;
  } cases[] = {
      {{"-i", "in.tsv", "-s", "1", "--seed", "-1"},
       "Error: --seed takes a whole number from 0 to 4294967295, not \"-1\"\n",
       false},
      {{"-i", "in.tsv", "-s", "1", "--seed", "4294967296"},
       "Error: --seed takes a whole number from 0 to 4294967295, not "
       "\"4294967296\"\n",
       false},
      {{"-i", "in.tsv", "-s", "1", "--replicates", "0"},
       "Error: --replicates takes a whole number from 1 to 2147483647, not "
       "\"0\"\n",
       false},
      {{"-i", "in.tsv", "-s", "1", "--seed", "4294967290", "--replicates",
        "7"},
       "Error: 7 replicates from --seed 4294967290 would need seeds beyond "
       "4294967295; give a smaller --seed\n",
       false},
      {{"-i", "in.tsv", "-s", "1", "--normalize"},
       "Error: the probabilities of g \"A\" add up to 0; with --normalize a "
       "group needs a positive total\n",
       true},
      {{"-i", "in.tsv", "-s", "1000", "--replicates", "3000000"},
       "Error: 2 groups with 1000 draws each in 3000000 replicates would "
       "make 6000000000 pairs; a run writes at most 2147483647 (lower -s or "
       "--replicates)\n",
       true},
      {{"-i", "neg.tsv", "-s", "1", "--without-replacement"},
       "Error: neg.tsv, line 3: the probability is negative; probabilities "
       "must be 0 or more\n",
       true},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE("args:" + shown);
    const Result r = run(c.args, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    // Compares two truth values, so an option error that appears after loading began fails the
    // test just as a missing loading line does.
    EXPECT_EQ(r.out.find("Loading input..") != std::string::npos,
              c.ranStages);
    // No case passes -o, so this looks for a file under a name the command line never gave; a
    // refused run must not leave one.
    EXPECT_FALSE(e2e::exists(dir / "sampling_results.txt"));
  }
}

}  // namespace
