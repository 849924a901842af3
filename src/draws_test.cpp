#include "draws.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "libc_rand.h"

namespace wp2d {
namespace {

// A distribution whose entries' dim2 pointers name them by their place in
// names_ (drawing prefetches through them but never reads them).
class Keys {
 public:
  explicit Keys(const std::vector<double>& keys) : names_(keys.size() + 1) {
    for (size_t i = 0; i < keys.size(); ++i) {
      entries_.push_back(RowEntry{keys[i], names_.data() + i});
    }
  }
  const RowEntry* data() const { return entries_.data(); }
  size_t size() const { return entries_.size(); }
  size_t indexOf(const RowEntry& e) const {
    return static_cast<size_t>(e.dim2 - names_.data());
  }

 private:
  std::vector<char> names_;
  std::vector<RowEntry> entries_;
};

TEST(Threshold, IsExactAndBelowOne) {
  EXPECT_EQ(threshold(0), 0.0);
  EXPECT_EQ(threshold(1), 1.0 / 2147483648.0);
  EXPECT_EQ(threshold(1073741824u), 0.5);
  EXPECT_EQ(threshold(2147483647u), 1.0 - 1.0 / 2147483648.0);
  EXPECT_NEAR(threshold(1804289383u), 0.8401877, 1e-7);
}

TEST(UpperBound, FirstKeyStrictlyAboveTheThreshold) {
  const struct {
    std::vector<double> keys;
    double t;
    size_t want;
  } cases[] = {
      {{0.2, 0.5, 1.0}, 0.8401877, 2},
      {{0.2, 0.5, 1.0}, 0.3943829, 1},
      {{0.2, 0.5, 1.0}, 0.0, 0},
      {{0.5, 1.0}, 0.5, 1},        // a key equal to t is passed over
      {{0.5, 0.5, 1.0}, 0.25, 0},  // first of equal keys
      {{0.5, 0.5, 1.0}, 0.5, 2},   // a zero-width entry is never hit
      {{0.0, 0.0, 1.0}, 0.0, 2},   // keys of 0 are never drawn
      {{0.3, 0.6}, 0.8401877, 2},  // none: the draw fails
      {{0.3, 0.6}, 0.6, 2},        // nor at the total itself
      {{1.0, 1.5}, 0.9999999995343387, 0},
      {{}, 0.5, 0},
  };
  for (const auto& c : cases) {
    const Keys e(c.keys);
    EXPECT_EQ(upperBound(e.data(), e.size(), c.t), c.want)
        << testing::PrintToString(c.keys) << " t=" << c.t;
    size_t many = SIZE_MAX;
    upperBoundMany(e.data(), e.size(), &c.t, 1, &many);
    EXPECT_EQ(many, c.want) << testing::PrintToString(c.keys) << " t=" << c.t;
  }
}

TEST(UpperBound, ManyThresholdsAtOnceAgreeWithOneAtATime) {
  // Every length up to 70 (odd, even, powers of two and around them), keys
  // with plateaus, and batches of every size of thresholds on, between and
  // beyond the keys.
  LibcRandom rng;
  for (size_t n = 0; n <= 70; ++n) {
    std::vector<double> keys;
    double s = 0;
    for (size_t i = 0; i < n; ++i) {
      if (i % 3 != 1) s += 0.125;
      keys.push_back(s);
    }
    const Keys e(keys);
    for (size_t m = 1; m <= kManyThresholds; ++m) {
      double t[kManyThresholds];
      for (size_t j = 0; j < m; ++j) {
        const uint32_t r = rng.next();
        t[j] = r % 4 == 0 ? 0.125 * (r % 64) : threshold(r) * (s + 0.25);
      }
      size_t got[kManyThresholds];
      upperBoundMany(e.data(), e.size(), t, m, got);
      for (size_t j = 0; j < m; ++j) {
        ASSERT_EQ(got[j], upperBound(e.data(), e.size(), t[j]))
            << "n=" << n << " m=" << m << " t=" << t[j];
      }
    }
  }
}

TEST(DrawGroup, WorkedDrawsAndTheFailingThreshold) {
  // The first thresholds are 0.840, 0.394, 0.783, 0.798, 0.911.
  const Keys e({0.2, 0.5, 1.0});
  LibcRandom rng;
  std::vector<size_t> drawn;
  DrawScratch scratch;
  EXPECT_TRUE(
      drawGroup(e.data(), e.size(), 1.0, 3, &rng, &scratch,
                [&](const RowEntry& d) { drawn.push_back(e.indexOf(d)); }));
  EXPECT_EQ(drawn, (std::vector<size_t>{2, 1, 2}));

  // Keys 0.3 and 0.6: the first draw (0.840) already fails.
  const Keys low({0.3, 0.6});
  LibcRandom fresh;
  drawn.clear();
  EXPECT_FALSE(
      drawGroup(low.data(), low.size(), 0.6, 2, &fresh, &scratch,
                [&](const RowEntry& d) { drawn.push_back(low.indexOf(d)); }));
  EXPECT_TRUE(drawn.empty());
}

TEST(DrawWithReplacement, TakesOneValuePerDrawInBatches) {
  // Counts around the batch size of 16: the i-th draw uses the i-th value,
  // and draws before a failing one are delivered only if their batch is
  // complete (a failure stops the batch before any of it is delivered).
  const Keys e({0.25, 0.5, 0.75, 1.0});
  for (const int32_t count : {0, 1, 15, 16, 17, 33}) {
    uint32_t next = 0;
    std::vector<size_t> drawn;
    DrawScratch scratch;
    // Values spread evenly over the range: 0, 2^29, 2^30, ...
    EXPECT_TRUE(drawWithReplacement(
        e.data(), e.size(), 1.0, false, count,
        [&next] { return (next++ % 4) << 29; }, &scratch,
        [&](const RowEntry& d) { drawn.push_back(e.indexOf(d)); }));
    ASSERT_EQ(drawn.size(), static_cast<size_t>(count));
    EXPECT_EQ(next, static_cast<uint32_t>(count));
    for (size_t i = 0; i < drawn.size(); ++i) EXPECT_EQ(drawn[i], i % 4);
  }
  // Value 20 fails (its threshold is at the total 0.75): the draws of
  // earlier batches were delivered, none of its own.
  const Keys low({0.25, 0.5, 0.75});
  uint32_t next = 0;
  std::vector<size_t> drawn;
  DrawScratch scratch;
  EXPECT_FALSE(drawWithReplacement(
      low.data(), low.size(), 0.75, false, 40,
      [&next] { return next++ == 20 ? 3u << 29 : 0u; }, &scratch,
      [&](const RowEntry& d) { drawn.push_back(low.indexOf(d)); }));
  EXPECT_EQ(drawn, std::vector<size_t>(16, 0));
  EXPECT_EQ(next, 21u);
}

TEST(DrawWithReplacement, LargeGroupsDrawnInValueOrderGiveTheDrawsInTurn) {
  // A group too large for the cache is searched in order of the values,
  // a block at a time: the draws still come out in generator order, each
  // what the plain search gives, over several blocks and a partial one,
  // with and without normalization (totals below, at and above 1, and a
  // plateau of zero probabilities at the top for the normalized draws that
  // round up to the total).
  constexpr size_t kN = EntryLocator::kSweepEntries + 1000;
  const int32_t count = static_cast<int32_t>(2 * kSweepBlock + 123);
  for (const double total : {1.0, 0.7, 3.0, 1e-310}) {
    std::vector<double> keys;
    const double n = kN;
    for (double i = 1; i <= n; ++i) {
      keys.push_back(std::fmod(i, 9) == 0 ? (i - 1) * total / n : i * total / n);
    }
    keys.back() = total;
    keys[kN - 2] = total;
    const Keys e(keys);
    for (const bool normalize : {false, true}) {
      SCOPED_TRACE(testing::Message() << total << (normalize ? " normalized" : ""));
      LibcRandom rng, reference;
      DrawScratch scratch;
      ASSERT_TRUE(EntryLocator(e.data(), e.size(), count,
                               normalize ? total : 1.0, &scratch)
                      .sweeps());
      std::vector<size_t> drawn;
      const bool ok = drawWithReplacement(
          e.data(), e.size(), total, normalize, count,
          [&rng] { return rng.next(); }, &scratch,
          [&](const RowEntry& d) { drawn.push_back(e.indexOf(d)); });
      // Without normalization a total below 1 fails at some draw.
      ASSERT_EQ(ok, normalize || total >= 1.0);
      if (!ok) continue;
      ASSERT_EQ(drawn.size(), static_cast<size_t>(count));
      for (int32_t i = 0; i < count; ++i) {
        const double t = threshold(reference.next()) * (normalize ? total : 1.0);
        size_t k = upperBound(e.data(), e.size(), t);
        if (k == e.size()) k = lowerBound(e.data(), e.size(), total);
        ASSERT_EQ(drawn[static_cast<size_t>(i)], k) << "draw " << i;
      }
    }
  }
}

TEST(CheckGroupDraws, AgreesWithDrawingAndTakesTheSameValues) {
  const struct {
    double total;
    int32_t count;
    bool ok;
  } cases[] = {
      {1.0, 5, true}, {0.6, 1, false}, {0.85, 2, true}, {0.84, 1, false},
      {0.0, 0, true}, {0.0, -3, true}, {0.92, 5, true}, {0.91, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << " x" << c.count);
    LibcRandom checked, drawn;
    const Keys e({c.total});
    EXPECT_EQ(checkGroupDraws(c.total, c.count, &checked), c.ok);
    DrawScratch scratch;
    EXPECT_EQ(drawGroup(e.data(), e.size(), c.total, c.count, &drawn, &scratch,
                        [](const RowEntry&) {}),
              c.ok);
    if (c.ok) {
      const uint32_t after = checked.next();
      EXPECT_EQ(drawn.next(), after);
    }
  }
}

TEST(EntryLocator, GuideTableAgreesWithTheSearch) {
  // Keys with steps, plateaus (zero probabilities) and a total above 1, so
  // some buckets are empty and some hold many entries; thresholds at and
  // around every bucket boundary plus random ones.
  std::vector<double> keys;
  double s = 0;
  for (int i = 0; i < 5000; ++i) {
    if (i % 7 != 0) s += (i % 13 == 0) ? 0.01 : 0.0002;
    keys.push_back(s);
  }
  const Keys e(keys);
  std::vector<uint32_t> values;
  for (uint32_t b = 0; b < (1u << 13); ++b) {
    const uint32_t edge = b << 18;
    for (uint32_t r : {edge, edge + 1, edge - 1}) {
      if (r < 2147483648u) values.push_back(r);
    }
  }
  LibcRandom rng;
  for (int i = 0; i < 100000; ++i) values.push_back(rng.next());
  // Thresholds as they are, and scaled by totals as normalized draws scale
  // them (the keys' own total, below it and above it).
  for (const double scale : {1.0, keys.back(), 0.3, 7.0}) {
    SCOPED_TRACE(scale);
    DrawScratch scratch;
    const EntryLocator locator(e.data(), e.size(), 5000, scale, &scratch);
    ASSERT_FALSE(scratch.guide.empty());
    for (uint32_t r : values) {
      const double t = locator.target(r);
      ASSERT_EQ(t, threshold(r) * scale);
      ASSERT_EQ(locator.find(r, t), upperBound(e.data(), e.size(), t)) << r;
    }
  }
}

TEST(DrawGroup, ManyDrawsMatchALinearSearch) {
  // 5000 entries of uneven widths (some zero) and 100000 draws, with and
  // without the guide table: every pick is what a plain linear search over
  // the keys gives for the same threshold.
  std::vector<double> keys;
  double s = 0;
  for (int i = 0; i < 5000; ++i) {
    s += (i % 11 == 0) ? 0.0 : (i % 7 + 1) * 1e-3;
    keys.push_back(s);
  }
  const double maxKey = keys.back();
  for (double& k : keys) k /= maxKey;  // the last is exactly 1
  const Keys e(keys);
  for (const int32_t count : {100, 100000}) {  // 100 draws build no table
    SCOPED_TRACE(count);
    LibcRandom rng, reference;
    DrawScratch scratch;
    scratch.guide.clear();
    std::vector<size_t> drawn;
    ASSERT_TRUE(
        drawGroup(e.data(), e.size(), 1.0, count, &rng, &scratch,
                  [&](const RowEntry& d) { drawn.push_back(e.indexOf(d)); }));
    EXPECT_EQ(scratch.guide.empty(), count == 100)
        << "pick counts so that one run searches and one uses the table";
    ASSERT_EQ(drawn.size(), static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      const double t = threshold(reference.next());
      size_t k = 0;
      while (k < keys.size() && !(keys[k] > t)) ++k;
      ASSERT_EQ(drawn[static_cast<size_t>(i)], k) << "draw " << i;
    }
  }
}

TEST(DrawWithReplacement, NormalizedDrawsScaleTheThresholdsByTheTotal) {
  // Totals below and above 1: every draw finds the first key above
  // threshold * total, as a linear search does; none fails.
  for (const double total : {0.3, 1.0, 2.5, 1e-300}) {
    SCOPED_TRACE(total);
    std::vector<double> keys;
    for (int i = 1; i <= 3000; ++i) {
      keys.push_back(i % 5 == 0 ? (i - 1) * total / 3000 : i * total / 3000);
    }
    keys.back() = total;
    const Keys e(keys);
    for (const int32_t count : {50, 20000}) {
      LibcRandom rng, reference;
      DrawScratch scratch;
      std::vector<size_t> drawn;
      ASSERT_TRUE(drawWithReplacement(
          e.data(), e.size(), total, true, count, [&rng] { return rng.next(); },
          &scratch, [&](const RowEntry& d) { drawn.push_back(e.indexOf(d)); }));
      ASSERT_EQ(drawn.size(), static_cast<size_t>(count));
      for (int32_t i = 0; i < count; ++i) {
        const double t = threshold(reference.next()) * total;
        size_t k = 0;
        while (k < keys.size() && !(keys[k] > t)) ++k;
        if (k == keys.size()) k = lowerBound(e.data(), e.size(), total);
        ASSERT_EQ(drawn[static_cast<size_t>(i)], k) << "draw " << i;
      }
    }
  }
}

TEST(CheckDrawBudget, RefusesRunsBeyondTheLimit) {
  const struct {
    size_t groups;
    int32_t count;
    uint64_t replicates;
    std::string err;  // empty: allowed
  } cases[] = {
      {1, 2147483647, 1, ""},
      {1000000, -5, 1, ""},
      {1000000, 0, 7, ""},
      {0, 2147483647, 1, ""},
      {2147, 1000000, 1, ""},
      {2147483647, 1, 1, ""},
      {1, 1, 2147483647, ""},
      {3, 2147483647, 1,
       "Error: 3 groups with 2147483647 draws each would make 6442450941 "
       "pairs; a run writes at most 2147483647 (lower -s)"},
      {2147483648u, 1, 1,
       "Error: 2147483648 groups with 1 draws each would make 2147483648 "
       "pairs; a run writes at most 2147483647 (lower -s)"},
      {1073741824, 1, 2,
       "Error: 1073741824 groups with 1 draws each in 2 replicates would make "
       "2147483648 pairs; a run writes at most 2147483647 (lower -s or "
       "--replicates)"},
      {SIZE_MAX, 2, 1,
       "Error: 18446744073709551615 groups with 2 draws each would make more "
       "than 2^64 pairs; a run writes at most 2147483647 (lower -s)"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(checkDrawBudget(c.groups, c.count, c.replicates, &err),
              c.err.empty())
        << c.groups << " x " << c.count << " x " << c.replicates;
    EXPECT_EQ(err, c.err);
  }
}

}  // namespace
}  // namespace wp2d
