#include "group_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "test_input.h"

namespace wp2d {
namespace {

using Ranges = std::vector<std::pair<size_t, size_t>>;

Ranges rangesOf(const std::vector<GroupRange>& ranges) {
  Ranges out;
  for (const GroupRange& r : ranges) out.emplace_back(r.first, r.last);
  return out;
}

TEST(SplitGroups, RangesStayWithinTheirRowsAndDraws) {
  // Groups in key order: A 3 rows, B 1, C 5, D 2, E 1.
  const std::string text =
      "C\tc1\t1\nA\ta1\t1\nC\tc2\t1\nB\tb1\t1\nA\ta2\t1\nC\tc3\t1\n"
      "D\td1\t1\nC\tc4\t1\nE\te1\t1\nA\ta3\t1\nD\td2\t1\nC\tc5\t1\n";
  LoadedInput in;
  const test::Loaded loaded =
      test::loadText(text, test::readOptions('\t', false),
                     test::Layout{7, 3, 2}, SIZE_MAX, &in);
  ASSERT_TRUE(loaded.ok) << loaded.err;
  ASSERT_EQ(in.groups(), 5u);
  // With 11 rows allowed, A to D fill a range exactly (3 + 1 + 5 + 2) and E opens the next. With 3
  // draws a group and 7 allowed, two groups take 6 and a third would make 9. In the last case both
  // limits act: rows part C from D (5 + 2 > 6), while D and E just fit the 4 draws.
  const struct {
    uint64_t maxRows, drawsPerGroup, maxDraws;
    Ranges want;
  } cases[] = {
      {100, 0, 1, {{0, 5}}},
      {12, 0, 0, {{0, 5}}},
      {11, 0, 0, {{0, 4}, {4, 5}}},
      {4, 0, 0, {{0, 2}, {2, 3}, {3, 5}}},  // C alone: more than 4 rows
      {1, 0, 0, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}},
      {0, 0, 0, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}},
      {100, 3, 7, {{0, 2}, {2, 4}, {4, 5}}},
      {100, 3, 15, {{0, 5}}},
      {100, 10, 7, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}},  // each alone
      {6, 2, 4, {{0, 2}, {2, 3}, {3, 5}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rangesOf(splitGroups(in, c.maxRows, c.drawsPerGroup, c.maxDraws)),
              c.want)
        << "rows " << c.maxRows << ", draws " << c.drawsPerGroup << " of "
        << c.maxDraws;
  }
}

// A header line alone gives no groups, so not even one empty range may come back.
TEST(SplitGroups, NoGroupsNoRanges) {
  LoadedInput in;
  const test::Loaded loaded =
      test::loadText("r\tp\n", test::readOptions('\t', true),
                     test::Layout{64, 64, 1}, SIZE_MAX, &in);
  ASSERT_TRUE(loaded.ok) << loaded.err;
  EXPECT_TRUE(splitGroups(in, 10, 1, 10).empty());
}

TEST(RowsPerRange, FewRangesOverRunsSmallOnesOverRowsKeptOneByOne) {
  constexpr uint64_t kMin = uint64_t{1} << 16;
  // Chunks that keep rows by runs (`runs` runs each) or a rank per row (0).
  const struct {
    uint64_t rows;
    std::vector<uint64_t> runsPerChunk;
    unsigned workers;
    uint64_t want;
  } cases[] = {
      // By runs of 100 rows: the passes over the runs add up to about half
      // the rows, 49 ranges (20M / (2 * 200k + 1)).
      {20'000'000, {100'000, 100'000}, 1, 20'000'000 / 49 + 1},
      {20'000'000, {100'000, 100'000}, 15, 20'000'000 / 60 + 1},
      // A rank per row: ranges of kMin rows, however many workers.
      {20'000'000, {0, 0}, 1, kMin},
      {20'000'000, {0, 0}, 15, kMin},
      {1'000, {0}, 2, kMin},
      // Some chunks by rank: at most kMaxRanges ranges.
      {uint64_t{1} << 32, {0, 0}, 1, (uint64_t{1} << 32) / kMaxRanges + 1},
      {uint64_t{1} << 32, {10, 0}, 1, (uint64_t{1} << 32) / kMaxRanges + 1},
      // Every chunk by runs, no such bound.
      {uint64_t{1} << 32, {10, 10}, 1, kMin},
  };
  for (const auto& c : cases) {
    LoadedInput in;
    in.rows = c.rows;
    for (const uint64_t runs : c.runsPerChunk) {
      ChunkRows chunk;
      chunk.byRuns = runs > 0;
      chunk.runs = runs;
      in.chunks.push_back(std::move(chunk));
    }
    EXPECT_EQ(rowsPerRange(in, c.workers), c.want)
        << c.rows << " rows, " << c.runsPerChunk.size() << " chunks, "
        << c.workers << " workers";
  }
}

// 40 groups of 1 to 40 rows in a scrambled order: each row alone, or in
// runs of the same group of up to `longestRun` rows.
std::vector<int> scrambledGroups(size_t longestRun) {
  std::vector<std::vector<int>> runs;
  // The fixed starting state gives the same order on every run, so a failure can be repeated.
  uint64_t state = 5;
  const auto next = [&state](size_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The high bits are taken because the low bits of such a generator repeat after short periods.
    return static_cast<size_t>((state >> 33) % n);
  };
  for (int g = 1; g <= 40; ++g) {
    for (int left = g; left > 0;) {
      // min() keeps the last run from passing the group's g rows; with longestRun 1, next() gives
      // 0 and every run is one row.
      const int n = std::min<int>(left, 1 + static_cast<int>(next(longestRun)));
      runs.emplace_back(static_cast<size_t>(n), g);
      left -= n;
    }
  }
  for (size_t i = runs.size(); i > 1; --i) {
    std::swap(runs[i - 1], runs[next(i)]);
  }
  std::vector<int> groupOfRow;
  for (const std::vector<int>& run : runs) {
    groupOfRow.insert(groupOfRow.end(), run.begin(), run.end());
  }
  return groupOfRow;
}

TEST(GroupRows, GatherGivesEachGroupItsRowsInFileOrder) {
  // Rows alone, in runs, and both in one file (chunks keep their groups by
  // row or by run, as their rows come); gathered in ranges of every size,
  // after every kind of load, with the rows sorted by those ranges, by
  // others, or not. Every fifth dim2 is 252 to 258 bytes long,
  // around the length from which a row's dim2 is found by its delimiter.
  const auto dim2Of = [](size_t i) {
    std::string name = "v";
    name += std::to_string(i);
    if (i % 5 != 0) return name;
    return std::string(252 + (i / 5) % 7 - name.size(), 'x') + name;
  };
  std::vector<int> mixed = scrambledGroups(1);
  const std::vector<int> inRuns = scrambledGroups(12);
  mixed.insert(mixed.begin() + static_cast<std::ptrdiff_t>(mixed.size() / 2),
               inRuns.begin(), inRuns.end());
  bool byRow = false, byRuns = false;
  for (const std::vector<int>& groupOfRow :
       {scrambledGroups(1), inRuns, mixed}) {
    std::string text = "g\tv\n";
    for (size_t i = 0; i < groupOfRow.size(); ++i) {
      text += 'k';
      text += std::to_string(groupOfRow[i]) + "\t" + dim2Of(i) + "\t0." +
              std::to_string(i) + "\n";
    }
    for (const unsigned threads : {1u, 2u, 7u}) {
      for (const size_t chunk :
           {size_t{1}, size_t{100}, size_t{1000}, text.size()}) {
        const test::Layout layout{chunk, 61, threads};
        SCOPED_TRACE(test::describe(layout));
        LoadedInput in;
        const test::Loaded loaded = test::loadText(
            text, test::readOptions('\t', true), layout, SIZE_MAX, &in);
        ASSERT_TRUE(loaded.ok) << loaded.err;
        ASSERT_EQ(loaded.rows.size(), groupOfRow.size());
        for (size_t i = 0; i < groupOfRow.size(); ++i) {
          ASSERT_EQ(loaded.rows[i].dim2, dim2Of(i)) << "row " << i;
        }
        for (const ChunkRows& c : in.chunks) (c.byRuns ? byRuns : byRow) = true;
        // Each split is gathered as the rows stand (first as loaded, then
        // sorted by the previous split's ranges), then after the rows are
        // sorted by its own ranges.
        for (const uint64_t maxRows : {1, 50, 200, 100000, 7}) {
          const std::vector<GroupRange> ranges = splitGroups(in, maxRows, 0, 1);
          for (const bool sortedByThese : {false, true}) {
            if (sortedByThese) {
              sortRowsByRange(ranges, test::sharedPool(threads), &in);
            }
            GroupRows rows;
            GroupRows one;  // a one-group range gathered on every worker
            for (const GroupRange& range : ranges) {
              rows.gather(in, range);
              if (range.last - range.first == 1) {
                one.gatherOne(in, range.first, test::sharedPool(threads));
                const size_t k = range.first;
                ASSERT_EQ(one.count(k), rows.count(k));
                for (size_t i = 0; i < rows.count(k); ++i) {
                  ASSERT_EQ(one.rows(k)[i].dim2, rows.rows(k)[i].dim2) << i;
                  ASSERT_EQ(one.rows(k)[i].prob, rows.rows(k)[i].prob) << i;
                }
              }
              for (size_t k = range.first; k < range.last; ++k) {
                const std::string key(in.keyOfRank(k));
                std::vector<test::Row> want;
                for (const test::Row& r : loaded.rows) {
                  if (r.dim1 == key) want.push_back(r);
                }
                std::vector<test::Row> got;
                const RowEntry* const entries = rows.rows(k);
                for (size_t i = 0; i < rows.count(k); ++i) {
                  got.push_back(test::Row{
                      key, std::string(wp2d::dim2Of(entries[i], '\t')),
                      entries[i].prob});
                }
                ASSERT_EQ(got, want)
                    << "group " << key << ", ranges of " << maxRows
                    << " rows, " << (sortedByThese ? "" : "not ")
                    << "sorted by them";
              }
            }
          }
        }
      }
    }
  }
  EXPECT_TRUE(byRow && byRuns) << "both ways of keeping groups";
}

}  // namespace
}  // namespace wp2d
