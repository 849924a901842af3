#include "sampler.h"

#include <gtest/gtest.h>

#include <vector>

#include "libc_rand.h"

namespace wp2d {
namespace {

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

TEST(CheckDraws, FailsAtTheFirstGroupWhoseTotalADrawReaches) {
  // The first thresholds are 0.840, 0.394, 0.783, 0.798, 0.911.
  const auto group = [](double total) {
    return databydim1{0, 0, 0, 1, total};
  };
  size_t failed = 99;
  EXPECT_TRUE(checkDraws({group(1.0), group(1.0)}, 5, &failed));
  EXPECT_FALSE(checkDraws({group(0.6)}, 1, &failed));
  EXPECT_EQ(failed, 0u);
  // Group 0 draws 0.840 and 0.394; group 1 draws 0.783 and 0.798.
  EXPECT_TRUE(checkDraws({group(0.85), group(0.80)}, 2, &failed));
  EXPECT_FALSE(checkDraws({group(0.85), group(0.79)}, 2, &failed));
  EXPECT_EQ(failed, 1u);
  // A count of 0 or less draws nothing and cannot fail.
  EXPECT_TRUE(checkDraws({group(0.0)}, 0, &failed));
  EXPECT_TRUE(checkDraws({group(0.0)}, -3, &failed));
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
