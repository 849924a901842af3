#include "writer.h"

#include <gtest/gtest.h>

#include <string>

#include "aggregate.h"
#include "pipeline.h"
#include "libc_rand.h"
#include "reader.h"
#include "sampler.h"

namespace wp2d {
namespace {

// Loads `text` into a run state the way a run does, up to the ordered
// groups; the writer then builds and draws each group itself.
void load(RunState* state, const std::string& text) {
  ScanResult r;
  std::string err;
  ASSERT_TRUE(scanInput(text,
                        ReadOptions{state->fieldDelimiter,
                                    state->inputFile_has_headers},
                        "f", &r, &err))
      << err;
  if (r.dim1Header) state->dim1_header = std::string(*r.dim1Header);
  if (r.dim2Header) state->dim2_header = std::string(*r.dim2Header);
  state->aggregatedData = std::move(r.groups);
  state->runs = std::move(r.runs);
  state->notes = std::move(r.notes);
  state->keys = std::move(r.keys);
  state->dim2s = std::move(r.dim2s);
  orderGroups(std::string_view(state->keys.data(), state->keys.size()),
              &state->aggregatedData);
}

std::string render(const RunState& state, int32_t count) {
  std::string out, err;
  const ByteSink sink = [&out](const char* p, size_t n, std::string*) {
    out.append(p, n);
    return true;
  };
  EXPECT_TRUE(writeOutput(state, count, sink, &err));
  return out;
}

TEST(WriteOutput, HeaderAndDrawsTable) {
  const struct {
    const char* name;
    char delim;
    bool header;
    std::string text;
    int32_t count;
    std::string want;
  } cases[] = {
      // Thresholds 0.840, 0.394, 0.783 over keys 0.2, 0.5, 1.0.
      {"worked draws", '\t', false, "A\tx\t0.2\nA\ty\t0.3\nA\tz\t0.5\n", 3,
       "Dim1\tDim2\nA\tz\nA\ty\nA\tz\n"},
      {"groups in byte order, draws in order", '\t', true,
       "region\tproduct\nB\tp\t0.5\nB\tq\t0.5\nA\tx\t0.5\nA\ty\t0.5\n", 2,
       "region\tproduct\nA\ty\nA\tx\nB\tq\nB\tq\n"},
      {"no draws: header only", '\t', false, "A\tx\t1\n", 0, "Dim1\tDim2\n"},
      {"negative count: header only", '\t', false, "A\tx\t1\n", -3,
       "Dim1\tDim2\n"},
      {"no rows: header only", '\t', true, "", 5, "Dim1\tDim2\n"},
      {"semicolon in the header only", ';', true, "r;p\nA;x;1\n", 1,
       "r;p\nA\tx\n"},
      {"NUL delimiter in the header", '\0', false,
       std::string("A\0x\0" "1\n", 6), 1,
       std::string("Dim1\0Dim2\nA\tx\n", 14)},
      {"zero-width entries are never drawn", '\t', false,
       "A\tu\t0.5\nA\tv\t0\nA\tw\t0.5\n", 2, "Dim1\tDim2\nA\tw\nA\tu\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunState state;
    state.fieldDelimiter = c.delim;
    state.inputFile_has_headers = c.header;
    load(&state, c.text);
    EXPECT_EQ(render(state, c.count), c.want);
  }
}

TEST(WriteOutput, LongLinesAndLargeOutputsSurviveTheBuffer) {
  RunState state;
  state.inputFile_has_headers = false;
  const std::string longName(3 << 20, 'n');  // longer than the buffer
  load(&state, "A\t" + longName + "\t1\nB\tshort\t1\n");
  const std::string out = render(state, 2);
  // Compared as a whole; a mismatch prints only the sizes.
  const std::string want = "Dim1\tDim2\nA\t" + longName + "\nA\t" +
                           longName + "\nB\tshort\nB\tshort\n";
  EXPECT_EQ(out.size(), want.size());
  EXPECT_TRUE(out == want);

  RunState many;
  many.inputFile_has_headers = false;
  load(&many, "G\tvalue\t1\n");
  const std::string big = render(many, 300000);
  EXPECT_EQ(big.size(), 10 + 300000 * 8u);
  EXPECT_EQ(big.substr(big.size() - 16), "G\tvalue\nG\tvalue\n");
}

TEST(WriteOutput, DrawsMatchAReferenceSearchOverManyDraws) {
  // 1000 entries with uneven probabilities, 100000 draws: every line must be
  // what a plain linear search over the keys gives for the same threshold.
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    text += "A\tv" + std::to_string(i) + "\t" + std::to_string(i % 7 + 1) +
            "e-3\n";
  }
  RunState state;
  state.inputFile_has_headers = false;
  load(&state, text);
  const std::string out = render(state, 100000);

  RowArray rows, scratch;
  double maxKey = 0;
  ASSERT_TRUE(buildGroupDistribution(state.aggregatedData[0], state.runs,
                                     state.notes, &rows, &scratch, &maxKey));
  LibcRandom rng;
  size_t pos = out.find('\n') + 1;
  for (int i = 0; i < 100000; ++i) {
    const double t = threshold(rng.next());
    size_t k = 0;
    while (k < rows.size() && !(rows[k].prob > t)) ++k;
    ASSERT_LT(k, rows.size());
    const std::string want =
        "A\t" + std::string(dim2Text(state.dim2Texts(), '\t', rows[k].dim2)) + "\n";
    ASSERT_EQ(out.compare(pos, want.size(), want), 0) << "draw " << i;
    pos += want.size();
  }
  EXPECT_EQ(pos, out.size());
}

TEST(WriteOutput, KeptPairsEqualPairsDrawnWhileWriting) {
  std::string text = "r\tp\n";
  for (int g = 0; g < 50; ++g) {
    for (int i = 0; i < 20; ++i) {
      text += 'g';
      text += std::to_string(g) + "\tv" + std::to_string(i) + "\t0.05\n";
    }
  }
  RunState kept;
  load(&kept, text);
  DrawCheck check;
  std::string err;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(aggregate(&kept, 7, &check, &err)) << err;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Aggregating data..\n");
  ASSERT_TRUE(kept.resultsKept);
  EXPECT_FALSE(check.failed);

  RunState redrawn;
  load(&redrawn, text);
  EXPECT_EQ(render(kept, 7), render(redrawn, 7));
}

TEST(Aggregate, BothVisitingOrdersFindTheSameDrawsAndFailures) {
  // Groups stand in the text out of key order. Visiting them in memory
  // order (values taken up front) or in key order must give the same pairs,
  // name the same first failing group, and the same first overflowing one.
  const std::string head = "r\tp\nz\ta\t0.5\nz\tb\t0.5\nb\tc\t1\n";
  const std::string tail = "a\tf\t0.25\na\tg\t0.75\n";
  const struct {
    std::string text;
    int32_t count;
    std::string failed;  // first group whose draw fails, or "none"
    std::string overflowed;
  } cases[] = {
      {head + "m\td\t0.4\nm\te\t0.6\n" + tail, 5, "none", ""},
      {head + "m\td\t0.25\nm\te\t0.25\n" + tail, 1, "m", ""},
      {head + "m\td\t0.25\nm\te\t0.25\n" + tail + "b\tq\t-2\n", 4, "b",
       ""},
      {head + "m\td\t0.25\nm\te\t0.25\n" + tail +
           "x\th\t1e308\nx\ti\t1e308\nc\th\t1e308\nc\ti\t1e308\n",
       2, "", "c"},
  };
  for (const auto& c : cases) {
    std::string outputs[2];
    for (const size_t limit : {kMaxPrecomputedDraws, size_t{0}}) {
      SCOPED_TRACE(limit);
      RunState state;
      load(&state, c.text);
      DrawCheck check;
      std::string err;
      testing::internal::CaptureStdout();
      const bool ok = aggregate(&state, c.count, &check, &err, limit);
      testing::internal::GetCapturedStdout();
      if (!c.overflowed.empty()) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(err, "Error: the probabilities of r \"" + c.overflowed +
                           "\" add up to a sum beyond the largest double "
                           "(1.7976931348623157e308); no draw can be made "
                           "from it");
        continue;
      }
      ASSERT_TRUE(ok) << err;
      EXPECT_EQ(state.resultsKept, limit != 0);
      EXPECT_EQ(check.failed
                    ? std::string(state.dim1Of(
                          state.aggregatedData[check.failedGroup]))
                    : "none",
                c.failed);
      if (!check.failed) outputs[limit == 0 ? 1 : 0] = render(state, c.count);
    }
    EXPECT_EQ(outputs[0], outputs[1]);
  }
}

TEST(WriteOutput, SinkFailureStopsTheWrite) {
  RunState state;
  state.inputFile_has_headers = false;
  load(&state, "G\tvalue\t1\n");
  std::string err;
  int calls = 0;
  const ByteSink failing = [&calls](const char*, size_t, std::string* e) {
    ++calls;
    *e = "No space left on device";
    return false;
  };
  EXPECT_FALSE(writeOutput(state, 500000, failing, &err));
  EXPECT_EQ(err, "No space left on device");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace wp2d
