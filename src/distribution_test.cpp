#include "distribution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "group_rows.h"
#include "test_input.h"

namespace wp2d {
namespace {

using Entries = std::vector<std::pair<double, std::string>>;
using Groups = std::vector<std::pair<std::string, Entries>>;

// The layouts the tables below are loaded in: a chunk per line, small
// chunks, the whole text; 1, 2 and 7 threads.
std::vector<test::Layout> someLayouts(size_t size) {
  std::vector<test::Layout> layouts;
  for (const unsigned threads : {1u, 2u, 7u}) {
    for (const size_t chunk : {size_t{1}, size_t{13}, size + 1}) {
      layouts.push_back(test::Layout{chunk, 5, threads});
    }
  }
  return layouts;
}

// Loads `text` (no header, tab-separated) and builds every group's
// distribution the way a run does: groups in key order, gathered in ranges
// of a few rows, each sorted and summed. Returns each group with its
// (key, dim2) entries in order; *overflowed names the first group in key
// order whose sum left the doubles (those are not returned). Every layout
// must give the same.
Groups build(const std::string& text, std::string* overflowed = nullptr,
             const std::vector<test::Layout>& layouts = {}) {
  Groups first;
  std::string firstOverflow;
  const std::vector<test::Layout> all =
      layouts.empty() ? test::everyLayout(text.size()) : layouts;
  for (size_t l = 0; l < all.size(); ++l) {
    LoadedInput in;
    const test::Loaded loaded = test::loadText(
        text, test::readOptions('\t', false), all[l], SIZE_MAX, &in);
    EXPECT_TRUE(loaded.ok) << loaded.err;
    if (!loaded.ok) return {};
    Groups out;
    std::string overflow;
    GroupRows rows;
    RowArray scratch;
    for (const GroupRange& range : splitGroups(in, 3, 0, 1)) {
      rows.gather(in, range);
      for (size_t k = range.first; k < range.last; ++k) {
        RowEntry* const entries = rows.rows(k);
        const size_t n = rows.count(k);
        sortRows(entries, n, &scratch);
        double maxKey = 0;
        const std::string dim1(in.keyOfRank(k));
        if (!buildCumulative(entries, n, &maxKey)) {
          if (overflow.empty()) overflow = dim1;
          continue;
        }
        Entries e;
        for (size_t i = 0; i < n; ++i) {
          e.emplace_back(entries[i].prob,
                         std::string(dim2Of(entries[i], '\t')));
        }
        EXPECT_EQ(maxKey, e.back().first);
        out.emplace_back(dim1, std::move(e));
      }
    }
    if (l == 0) {
      first = std::move(out);
      firstOverflow = overflow;
    } else if (out != first || overflow != firstOverflow) {
      ADD_FAILURE() << "loading in " << test::describe(all[l])
                    << " gives other distributions than "
                    << test::describe(all[0]);
      break;
    }
  }
  if (overflowed != nullptr) *overflowed = firstOverflow;
  return first;
}

std::string rows(const std::string& group, const std::vector<double>& probs) {
  std::string s;
  for (size_t i = 0; i < probs.size(); ++i) {
    char prob[32];
    std::snprintf(prob, sizeof prob, "%.17g", probs[i]);
    s += group + "\tv" + std::to_string(i) + "\t" + prob + "\n";
  }
  return s;
}

TEST(BuildCumulative, TenTimesOneTenthEndsAtExactlyOne) {
  std::string text;
  for (int i = 0; i < 10; ++i) text += "B\tv" + std::to_string(i) + "\t0.1\n";
  const Groups g = build(text);
  ASSERT_EQ(g.size(), 1u);
  const double want[] = {0.1,
                         0.2,
                         0.30000000000000004,
                         0.4,
                         0.5,
                         0.6000000000000001,
                         0.7000000000000001,
                         0.8,
                         0.9,
                         1.0};
  ASSERT_EQ(g[0].second.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(g[0].second[i].first, want[i]) << "key " << i;
  }
  // Plain left-to-right addition would end below 1.
  double plain = 0;
  for (int i = 0; i < 10; ++i) plain += 0.1;
  EXPECT_EQ(plain, 0.9999999999999999);
}

TEST(BuildCumulative, KeysDoNotDependOnEarlierGroups) {
  std::string text = "A\tp\t0.1\nA\tq\t0.2\n";
  for (int i = 0; i < 10; ++i) text += "B\tv" + std::to_string(i) + "\t0.1\n";
  const Groups g = build(text);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].second, (Entries{{0.1, "p"}, {0.30000000000000004, "q"}}));
  EXPECT_EQ(g[1].second.back().first, 1.0);
  EXPECT_EQ(g[1].second[5].first, 0.6000000000000001);
}

TEST(BuildCumulative, EntriesTable) {
  const struct {
    const char* name;
    std::string text;
    Entries want;
  } cases[] = {
      {"single record", "A\tx\t0.7\n", {{0.7, "x"}}},
      {"ascending whatever the file order",
       "A\tx\t0.2\nA\ty\t0.1\n",
       {{0.1, "y"}, {0.30000000000000004, "x"}}},
      {"0.1 0.2 0.3 keeps its total",
       "A\ta\t0.1\nA\tb\t0.2\nA\tc\t0.3\n",
       {{0.1, "a"}, {0.30000000000000004, "b"}, {0.6, "c"}}},
      {"zero probabilities keep insertion order",
       "A\tz1\t0\nA\tz2\t0\nA\tw\t1\n",
       {{0, "z1"}, {0, "z2"}, {1, "w"}}},
      {"a total above one stays",
       "A\ta\t0.7\nA\tb\t0.8\n",
       {{0.7, "a"}, {1.5, "b"}}},
      {"equal probabilities keep file order and are not merged",
       "A\tx\t0.5\nA\ty\t0.25\nA\tx\t0.25\n",
       {{0.25, "y"}, {0.5, "x"}, {1.0, "x"}}},
      {"-0 and 0 are equal and keep file order",
       "A\tp\t0\nA\tn\t-0\n",
       {{0, "p"}, {0, "n"}}},
      {"interleaved rows of one group",
       "A\tx\t0.5\nB\ty\t1\nA\tz\t0.25\n",
       {{0.25, "z"}, {0.75, "x"}}},
      {"rows of one group far apart",
       "A\tx\t0.5\nB\ty\t1\nC\ty\t1\nD\ty\t1\nE\ty\t1\nA\tz\t0.25\n",
       {{0.25, "z"}, {0.75, "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Groups g = build(c.text);
    ASSERT_GE(g.size(), 1u);
    EXPECT_EQ(g[0].second, c.want);
  }
}

TEST(BuildCumulative, TheOldMarkerTextIsAnOrdinaryGroup) {
  const std::string marker =
      "oiejrtlkj43k5j3490dkfdlkk\xC3\xA8pp324234TTTTTY,\xC3\xB2.23671-.3wer";
  const Groups g = build(marker + "\tx\t1\n" + marker + "\ty\t1\nz\tq\t1\n");
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].first, marker);
  EXPECT_EQ(g[0].second.size(), 2u);
}

TEST(BuildCumulative, SumsBeyondTheDoubleRangeAreRejected) {
  const struct {
    std::string text;
    std::string group;  // the first that overflows in key order, or ""
  } cases[] = {
      {"A\tx\t0.5\nG\tx\t1e308\nG\ty\t1e308\n", "G"},
      {"N\tx\t1e999\nN\ty\t1e999\n", "N"},
      {"Z\tx\t1e308\nZ\ty\t1e308\nC\tx\t1e308\nC\ty\t1e308\nA\tx\t1\n", "C"},
      {"M\tx\t1e999\nM\ty\t0\nM\tz\t1e-300\n", ""},
  };
  for (const auto& c : cases) {
    std::string overflowed;
    build(c.text, &overflowed);
    EXPECT_EQ(overflowed, c.group);
  }
}

TEST(BuildCumulative, LargeUnsortedGroupMatchesPlainKahan) {
  // A deterministic shuffle of 20000 probabilities; the keys must equal a
  // straightforward compensated sum over the sorted values.
  std::vector<double> probs;
  uint64_t state = 7;
  for (int i = 0; i < 20000; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    probs.push_back(static_cast<double>(state >> 40) / 1e13);
  }
  const std::string text = rows("A", probs);
  const Groups g = build(text, nullptr, someLayouts(text.size()));
  ASSERT_EQ(g.size(), 1u);
  std::vector<double> sorted = probs;
  std::sort(sorted.begin(), sorted.end());
  double s = sorted[0], c = 0;
  ASSERT_EQ(g[0].second.size(), sorted.size());
  EXPECT_EQ(g[0].second[0].first, s);
  for (size_t i = 1; i < sorted.size(); ++i) {
    const double y = sorted[i] - c;
    const double t = s + y;
    c = (t - s) - y;
    s = t;
    ASSERT_EQ(g[0].second[i].first, t) << i;
  }
}

// Rows whose dim2 pointers name them by their place in `names`.
std::vector<RowEntry> entriesOf(const std::vector<double>& probs,
                                const std::vector<char>& names) {
  std::vector<RowEntry> rows;
  for (size_t i = 0; i < probs.size(); ++i) {
    rows.push_back(RowEntry{probs[i], names.data() + i});
  }
  return rows;
}

TEST(BuildCumulative, KeysThatFallBackAreSortedStably) {
  // Compensation left over from earlier rows can make a later key smaller
  // than the one before (a zero after values that did not add up exactly),
  // and values given out of order do too; the keys then stand in ascending
  // order, equal keys in the order given.
  const std::vector<std::vector<double>> shapes = {
      {0.1, 0.2, 0.3, 0, 0, 0}, {1e-17, 1e-17, 1, 0, 0}, {0.3, 0.1, 0.2},
      {-1, -2, 5, 0},           {1e16, 1, 1, 1, 0},
  };
  for (const std::vector<double>& probs : shapes) {
    SCOPED_TRACE(testing::PrintToString(probs));
    const std::vector<char> names(probs.size());
    std::vector<RowEntry> rows = entriesOf(probs, names);
    std::vector<std::pair<double, size_t>> want = {{probs[0], 0}};
    double s = probs[0], c = 0;
    for (size_t i = 1; i < probs.size(); ++i) {
      const double y = probs[i] - c;
      const double t = s + y;
      c = (t - s) - y;
      s = t;
      want.emplace_back(t, i);
    }
    std::stable_sort(
        want.begin(), want.end(),
        [](const auto& a, const auto& b) { return a.first < b.first; });
    double maxKey = 0;
    ASSERT_TRUE(buildCumulative(rows.data(), rows.size(), &maxKey));
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].prob, want[i].first) << i;
      EXPECT_EQ(rows[i].dim2, names.data() + want[i].second) << i;
    }
    EXPECT_EQ(maxKey, want.back().first);
  }
}

TEST(SortRows, MatchesAStableSortOnManyShapes) {
  // Sizes around the algorithm's thresholds (small groups are sorted by
  // counting, large ones first dealt into buckets by their top bits), and
  // value spreads that fill buckets evenly, skew them into one bucket,
  // spread over many orders of magnitude, bunch at several scales (buckets
  // within buckets), lie a few ulps apart, repeat values, or bunch towards
  // the smallest.
  uint64_t state = 99;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 11;
  };
  RowArray scratch;
  for (size_t n :
       {1u, 2u, 3u, 8u, 15u, 16u, 17u, 20u, 21u, 100u, 1000u, 20000u, 70000u}) {
    const std::vector<char> names(n);
    for (int shape = 0; shape < 10; ++shape) {
      std::vector<double> probs(n);
      for (size_t i = 0; i < n; ++i) {
        switch (shape) {
          case 0:
            probs[i] = static_cast<double>(next() % 1000000) / 1e6;
            break;
          case 1:
            probs[i] = i == 0 ? 1e300 : static_cast<double>(next() % 97);
            break;
          case 2:
            probs[i] = static_cast<double>(next() % 3);
            break;
          case 3:
            probs[i] = (next() % 2 ? -1.0 : 1.0) * 1e-300 *
                       static_cast<double>(next() % 5);
            break;
          case 4:
            probs[i] = -static_cast<double>(next() % 1000) * 1e-3;
            break;
          case 5:
            probs[i] = std::ldexp(1.0 + static_cast<double>(next() % 1000),
                                  -static_cast<int>(next() % 60));
            break;
          case 6:
            probs[i] = 1e-3 + static_cast<double>(next() % 4) * 1e-6 +
                       static_cast<double>(next() % 4) * 1e-10 +
                       static_cast<double>(next() % 4) * 1e-14 +
                       (next() % 8 == 0 ? 0.5 : 0.0);
            break;
          case 7:
            probs[i] = 0.5;
            for (uint64_t k = next() % 8; k > 0; --k) {
              probs[i] = std::nextafter(probs[i], 1.0);
            }
            break;
          case 8: {
            const double u = static_cast<double>(next() % 1000000) / 1e6;
            probs[i] = u * u + 1e-6;
            break;
          }
          default:
            probs[i] = static_cast<double>(n - i);
            break;  // descending
        }
      }
      std::vector<RowEntry> rows = entriesOf(probs, names);
      std::vector<RowEntry> want = rows;
      std::stable_sort(
          want.begin(), want.end(),
          [](const RowEntry& a, const RowEntry& b) { return a.prob < b.prob; });
      sortRows(rows.data(), n, &scratch);
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(rows[i].dim2, want[i].dim2)
            << "n=" << n << " shape=" << shape << " at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace wp2d
