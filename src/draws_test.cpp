#include "sampler.h"

#include <gtest/gtest.h>

#include <vector>

#include "libc_rand.h"

namespace wp2d {
namespace {

// Entries name their dim2 by index; drawGroup prefetches through this.
const char kText[64] = {};

std::vector<idata> entries(const std::vector<double>& keys) {
  std::vector<idata> e;
  for (size_t i = 0; i < keys.size(); ++i) e.push_back(idata{keys[i], i});
  return e;
}

TEST(Threshold, IsExactAndBelowOne) {
  EXPECT_EQ(threshold(0), 0.0);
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
      {{0.5, 1.0}, 0.5, 1},                // a key equal to t is passed over
      {{0.5, 0.5, 1.0}, 0.25, 0},          // first of equal keys
      {{0.5, 0.5, 1.0}, 0.5, 2},           // a zero-width entry is never hit
      {{0.0, 0.0, 1.0}, 0.0, 2},           // keys of 0 are never drawn
      {{-0.5, -0.3, 1.0}, 0.0, 2},         // nor negative ones
      {{0.3, 0.6}, 0.8401877, 2},          // none: the draw fails
      {{1.0, 1.5}, 0.9999999995343387, 0},
  };
  for (const auto& c : cases) {
    const auto e = entries(c.keys);
    EXPECT_EQ(upperBound(e.data(), e.size(), c.t), c.want) << "t=" << c.t;
  }
}

TEST(DrawGroup, WorkedDrawsAndTheFailingThreshold) {
  // The first thresholds are 0.840, 0.394, 0.783, 0.798, 0.911.
  const auto e = entries({0.2, 0.5, 1.0});
  LibcRandom rng;
  std::vector<uint64_t> drawn;
  DrawScratch scratch;
  EXPECT_TRUE(drawGroup(e.data(), e.size(), 1.0, 3, &rng, &scratch, kText,
                        [&](const idata& d) { drawn.push_back(d.dim2); }));
  EXPECT_EQ(drawn, (std::vector<uint64_t>{2, 1, 2}));

  // Keys 0.3 and 0.6: the first draw (0.840) already fails.
  const auto low = entries({0.3, 0.6});
  LibcRandom fresh;
  drawn.clear();
  EXPECT_FALSE(drawGroup(low.data(), low.size(), 0.6, 2, &fresh, &scratch,
                         kText,
                         [&](const idata& d) { drawn.push_back(d.dim2); }));
  EXPECT_TRUE(drawn.empty());
}

TEST(CheckGroupDraws, AgreesWithDrawingAndTakesTheSameValues) {
  const struct {
    double total;
    int32_t count;
    bool ok;
  } cases[] = {
      {1.0, 5, true},  {0.6, 1, false}, {0.85, 2, true}, {0.84, 1, false},
      {0.0, 0, true},  {0.0, -3, true}, {0.92, 5, true}, {0.91, 5, false},
  };
  for (const auto& c : cases) {
    LibcRandom checked, drawn;
    const auto e = entries({c.total});
    EXPECT_EQ(checkGroupDraws(c.total, c.count, &checked), c.ok)
        << c.total << " x" << c.count;
    DrawScratch scratch;
    EXPECT_EQ(drawGroup(e.data(), e.size(), c.total, c.count, &drawn, &scratch,
                        kText,
                        [](const idata&) {}),
              c.ok);
    if (c.ok) {
      EXPECT_EQ(checked.next(), drawn.next());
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
  const auto e = entries(keys);
  DrawScratch scratch;
  const EntryLocator locator(e.data(), e.size(), 5000, &scratch);
  ASSERT_FALSE(scratch.guide.empty());
  std::vector<uint32_t> values;
  for (uint32_t b = 0; b < (1u << 13); ++b) {
    const uint32_t edge = b << 18;
    for (uint32_t r : {edge, edge + 1, edge - 1}) {
      if (r < 2147483648u) values.push_back(r);
    }
  }
  LibcRandom rng;
  for (int i = 0; i < 100000; ++i) values.push_back(rng.next());
  for (uint32_t r : values) {
    const double t = threshold(r);
    ASSERT_EQ(locator.find(r, t), upperBound(e.data(), e.size(), t)) << r;
  }
}

TEST(CheckDrawBudget, RefusesRunsBeyondTheLimit) {
  std::string err;
  EXPECT_TRUE(checkDrawBudget(1, 2147483647, &err));
  EXPECT_TRUE(checkDrawBudget(1000000, -5, &err));
  EXPECT_TRUE(checkDrawBudget(2147, 1000000, &err));
  EXPECT_FALSE(checkDrawBudget(3, 2147483647, &err));
  EXPECT_EQ(err,
            "Error: 3 groups with 2147483647 draws each would make 6442450941 "
            "pairs; a run writes at most 2147483647 (lower -s)");
}

}  // namespace
}  // namespace wp2d
