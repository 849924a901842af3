#include "aggregate.h"

#include "reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace wp2d {
namespace {

using Entries = std::vector<std::pair<double, std::string>>;
using Groups = std::vector<std::pair<std::string, Entries>>;

// Runs the whole load path on `text` (no header, tab-separated) and returns
// each group, in order, with its (key, dim2) entries in order. *overflowed
// names the first group whose sum left the doubles, if any.
Groups build(const std::string& text, std::string* overflowed = nullptr) {
  ScanResult r;
  std::string err;
  EXPECT_TRUE(scanInput(text, ReadOptions{'\t', false}, "f", &r, &err))
      << err;
  const std::string_view keys(r.keys.data(), r.keys.size());
  const std::string_view dim2s(r.dim2s.data(), r.dim2s.size());
  orderGroups(keys, &r.groups);
  Groups out;
  RowArray rows, scratch;
  for (const databydim1& g : r.groups) {
    double maxKey = 0;
    const std::string dim1(keys.substr(g.dim1, g.dim1Size));
    if (!buildGroupDistribution(g, r.runs, r.notes, &rows, &scratch,
                                &maxKey)) {
      if (overflowed != nullptr && overflowed->empty()) *overflowed = dim1;
      continue;
    }
    Entries e;
    for (const idata& row : rows) {
      e.emplace_back(row.prob, std::string(dim2Text(dim2s, '\t', row.dim2)));
    }
    EXPECT_EQ(maxKey, e.back().first);
    out.emplace_back(dim1, e);
  }
  return out;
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
  const double want[] = {0.1, 0.2, 0.30000000000000004, 0.4, 0.5,
                         0.6000000000000001, 0.7000000000000001, 0.8, 0.9,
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
      {"ascending whatever the file order", "A\tx\t0.2\nA\ty\t0.1\n",
       {{0.1, "y"}, {0.30000000000000004, "x"}}},
      {"0.1 0.2 0.3 keeps its total", "A\ta\t0.1\nA\tb\t0.2\nA\tc\t0.3\n",
       {{0.1, "a"}, {0.30000000000000004, "b"}, {0.6, "c"}}},
      {"zero probabilities keep insertion order",
       "A\tz1\t0\nA\tz2\t0\nA\tw\t1\n", {{0, "z1"}, {0, "z2"}, {1, "w"}}},
      {"negative probabilities stand in key order",
       "A\tu\t-0.3\nA\tv\t-0.2\nA\tw\t1.5\n",
       {{-0.5, "v"}, {-0.3, "u"}, {1.0, "w"}}},
      {"a total above one stays", "A\ta\t0.7\nA\tb\t0.8\n",
       {{0.7, "a"}, {1.5, "b"}}},
      {"equal probabilities keep file order and are not merged",
       "A\tx\t0.5\nA\ty\t0.25\nA\tx\t0.25\n",
       {{0.25, "y"}, {0.5, "x"}, {1.0, "x"}}},
      {"-0 and 0 are equal and keep file order", "A\tp\t0\nA\tn\t-0\n",
       {{0, "p"}, {0, "n"}}},
      {"interleaved rows of one group", "A\tx\t0.5\nB\ty\t1\nA\tz\t0.25\n",
       {{0.25, "z"}, {0.75, "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Groups g = build(c.text);
    ASSERT_GE(g.size(), 1u);
    EXPECT_EQ(g[0].second, c.want);
  }
}

TEST(OrderGroups, UnsignedBytesPrefixFirst) {
  const std::string text =
      "B\tx\t1\na\tx\t1\nab\tx\t1\n10\tx\t1\n9\tx\t1\n\xC3\xA9\tx\t1\n";
  const Groups g = build(text);
  std::vector<std::string> names;
  for (const auto& [name, entries] : g) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"10", "9", "B", "a", "ab",
                                             "\xC3\xA9"}));
}

TEST(OrderGroups, TheOldMarkerTextIsAnOrdinaryGroup) {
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
    std::string group;
  } cases[] = {
      {"A\tx\t0.5\nG\tx\t1e308\nG\ty\t1e308\n", "G"},
      {"N\tx\t1e999\nN\ty\t1e999\n", "N"},
      {"M\tx\t-1e999\nM\ty\t-1e999\n", "M"},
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
  const Groups g = build(rows("A", probs));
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

}  // namespace
}  // namespace wp2d

namespace wp2d {
namespace {

TEST(SortRows, MatchesAStableSortOnManyShapes) {
  // Sizes around the algorithm's thresholds, and value spreads that fill
  // buckets evenly, skew them into one bucket, or repeat values.
  uint64_t state = 99;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 11;
  };
  RowArray scratch;
  for (size_t n : {2u, 15u, 16u, 17u, 100u, 1000u, 20000u}) {
    for (int shape = 0; shape < 5; ++shape) {
      std::vector<idata> rows(n);
      for (size_t i = 0; i < n; ++i) {
        double p;
        switch (shape) {
          case 0: p = static_cast<double>(next() % 1000000) / 1e6; break;
          case 1: p = i == 0 ? 1e300 : static_cast<double>(next() % 97); break;
          case 2: p = static_cast<double>(next() % 3); break;
          case 3:
            p = (next() % 2 ? -1.0 : 1.0) * 1e-300 *
                static_cast<double>(next() % 5);
            break;
          default: p = -static_cast<double>(next() % 1000) * 1e-3; break;
        }
        rows[i] = idata{p, i};
      }
      std::vector<idata> want = rows;
      std::stable_sort(want.begin(), want.end(),
                       [](const idata& a, const idata& b) {
                         return a.prob < b.prob;
                       });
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
