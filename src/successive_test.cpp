#include "successive.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "libc_rand.h"

namespace wp2d {
namespace {

constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

// Draws with the given generator values, noting drawable() before each.
struct Drawn {
  std::vector<size_t> rows;
  std::vector<size_t> drawable;
};

Drawn drawWith(SuccessiveSampler* sampler, const std::vector<uint32_t>& rs) {
  Drawn out;
  for (uint32_t r : rs) {
    out.drawable.push_back(sampler->drawable());
    out.rows.push_back(sampler->draw(r));
  }
  out.drawable.push_back(sampler->drawable());
  return out;
}

// Every case runs on the same sampler, one group after another, so that
// working memory left by a larger group must not leak into a smaller one.
TEST(SuccessiveSampler, SmallGroups) {
  constexpr uint32_t kHalf = 1u << 30;  // u = 1/2
  constexpr uint32_t kLast = 2147483647u;
  const struct Case {
    const char* what;
    std::vector<double> weights;
    std::vector<uint32_t> rs;
    std::vector<size_t> rows;
    std::vector<size_t> drawable;
  } cases[] = {
      {"one row", {2.5}, {kLast}, {0}, {1, 0}},
      // A target equal to a row's cumulative units passes over the row.
      {"equal weights, targets on the boundaries",
       {1, 1, 1, 1},
       {kHalf, 0, kHalf, kLast},
       {2, 0, 3, 1},
       {4, 3, 2, 1, 0}},
      {"zero weights are never drawn, even by r = 0",
       {0, 3, 0, 1, 0},
       {0, 0},
       {1, 3},
       {2, 1, 0}},
      {"zero weights are never drawn, even by the largest r",
       {0, 3, 0, 1, 0},
       {kLast, kLast},
       {3, 1},
       {2, 1, 0}},
      // u = 0.840 of 1.0 draws the 0.5 row; u = 0.394 of the 0.5 left draws
      // the 0.2 row (0.197 < 0.2).
      {"every row once, then none left",
       {0.2, 0.3, 0.5},
       {1804289383, 846930886, 0},
       {2, 0, 1},
       {3, 2, 1, 0}},
      {"weights whose total overflows a double",
       {kMax, kMax / 2, kMax},
       {kHalf, kHalf, 0},
       {1, 2, 0},
       {3, 2, 1, 0}},
      {"the smallest subnormal weights",
       {kTiny, 3 * kTiny, 2 * kTiny},
       {kHalf, kLast, 0},
       {1, 2, 0},
       {3, 2, 1, 0}},
      // Once 1.0 is drawn, the rows left split 1:3: u = 0.375 draws the
      // 3e-300 row (a grid chosen for 1.0 would give both one unit, 1:1).
      {"after a dominant row, the rest in their own proportions",
       {1e-300, 3e-300, 1.0},
       {kLast, kHalf / 2 + kHalf / 4, 0},
       {2, 1, 0},
       {3, 2, 1, 0}},
      {"just below a quarter draws the first of 1:3",
       {1e-300, 3e-300, 1.0},
       {kLast, kHalf / 2 - 1, 0},
       {2, 0, 1},
       {3, 2, 1, 0}},
      {"no rows", {}, {}, {}, {0}},
      {"only zero weights", {0, 0, -0.0}, {}, {}, {0}},
  };
  SuccessiveSampler sampler;
  for (const Case& c : cases) {
    std::string err;
    ASSERT_TRUE(sampler.reset(c.weights.data(), c.weights.size(), &err))
        << c.what;
    const Drawn got = drawWith(&sampler, c.rs);
    EXPECT_EQ(got.rows, c.rows) << c.what;
    EXPECT_EQ(got.drawable, c.drawable) << c.what;
  }
}

// The grid is the finest on which the rows left hold fewer than 2^60 units;
// a row's units are rounded up, so a row far below the rest holds one.
TEST(SuccessiveSampler, UnitsOnTheGrid) {
  constexpr uint64_t k59 = uint64_t{1} << 59;
  // 1e-300 as mant * 2^exp, 2^52 <= mant < 2^53: on its own grid it holds
  // mant * 2^7 units, the most below 2^60.
  const uint64_t mant1e300 =
      (std::bit_cast<uint64_t>(1e-300) & ((uint64_t{1} << 52) - 1)) |
      (uint64_t{1} << 52);
  const struct {
    std::vector<double> weights;
    std::vector<uint32_t> rs;  // drawn first
    uint64_t units;
  } cases[] = {
      {{1}, {}, k59},
      {{1, 1, 1, 1}, {}, k59},
      {{3}, {}, 3 * (k59 / 2)},
      {{kTiny}, {}, k59},
      {{kMax, kMax / 2, kMax}, {}, 80 * ((uint64_t{1} << 53) - 1)},
      {{1.0, 1e-300}, {}, k59 + 1},
      {{1.0, 1e-300}, {0}, mant1e300 << 7},  // drawn 1.0, then a regrid
      {{1.0, 0.75, 0.25}, {0}, k59 / 2},     // 1.0 drawn, no regrid
  };
  SuccessiveSampler sampler;
  for (const auto& c : cases) {
    std::string err;
    ASSERT_TRUE(sampler.reset(c.weights.data(), c.weights.size(), &err));
    for (uint32_t r : c.rs) sampler.draw(r);
    EXPECT_EQ(sampler.unitsLeft(), c.units)
        << c.weights.size() << " rows, " << c.rs.size() << " drawn";
  }
}

TEST(SuccessiveSampler, RefusesWeightsThatAreNotFiniteAndNotNegative) {
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    std::vector<double> weights;
    const char* err;
  } cases[] = {
      {{1, -1, 2},
       "weight 1 is -1; a weight must be a finite number, 0 or more"},
      {{kNan}, "weight 0 is nan; a weight must be a finite number, 0 or more"},
      {{0.5, 0.25, kInf, -1},
       "weight 2 is inf; a weight must be a finite number, 0 or more"},
      {{-kInf},
       "weight 0 is -inf; a weight must be a finite number, 0 or more"},
      {{-1e-300},
       "weight 0 is -1e-300; a weight must be a finite number, 0 or more"},
  };
  SuccessiveSampler sampler;
  for (const auto& c : cases) {
    const double fine[] = {1, 2, 3};
    std::string err;
    ASSERT_TRUE(sampler.reset(fine, 3, &err));
    EXPECT_FALSE(sampler.reset(c.weights.data(), c.weights.size(), &err));
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(sampler.drawable(), 0u) << c.err;
  }
  // A refused group leaves nothing behind for the next.
  const double next[] = {0, 1};
  std::string err;
  ASSERT_TRUE(sampler.reset(next, 2, &err));
  EXPECT_EQ(sampler.drawable(), 1u);
  EXPECT_EQ(sampler.draw(0), 1u);
}

// The draw rule computed the plain way: the rows left are scanned in order,
// adding up their units until the sum exceeds the target. The grid is found
// by bisection over the exponent, and units by scaling with ldexp, so it
// shares the rule with SuccessiveSampler but none of its code.
class ReferenceSampler {
 public:
  void reset(const std::vector<double>& weights) {
    weights_ = weights;
    units_.assign(weights.size(), 0);
    left_.assign(weights.size(), false);
    drawable_ = 0;
    for (size_t i = 0; i < weights.size(); ++i) {
      left_[i] = weights[i] > 0;
      drawable_ += left_[i] ? 1 : 0;
    }
    regrid();
  }

  size_t drawable() const { return drawable_; }
  uint64_t unitsLeft() const {
    uint64_t sum = 0;
    for (uint64_t u : units_) sum += u;
    return sum;
  }

  size_t draw(uint32_t r) {
    const uint64_t total = unitsLeft();
    // floor(r * total / 2^31), split at bit 31 this time.
    const uint64_t target =
        r * (total >> 31) + ((r * (total & 0x7fffffffu)) >> 31);
    uint64_t cumulative = 0;
    size_t row = 0;
    for (; row < units_.size(); ++row) {
      if (!left_[row]) continue;
      cumulative += units_[row];
      if (cumulative > target) break;
    }
    if (row == units_.size()) ADD_FAILURE() << "the reference found no row";
    const uint64_t unitsLeftNow = total - units_[row];
    left_[row] = false;
    units_[row] = 0;
    --drawable_;
    if (drawable_ > 0 && unitsLeftNow < (uint64_t{1} << 52)) regrid();
    return row;
  }

  // Grids chosen so far, reset included.
  int grids() const { return grids_; }

 private:
  static constexpr uint64_t kCap = uint64_t{1} << 62;

  // ceil(w / 2^e), at most kCap.
  static uint64_t unitsOf(double w, int e) {
    const double x = std::ldexp(w, -e);  // exact unless below 2^-1022
    if (x < 1) return 1;
    if (x >= static_cast<double>(kCap)) return kCap;
    const uint64_t whole = static_cast<uint64_t>(x);
    return static_cast<double>(whole) < x ? whole + 1 : whole;
  }

  uint64_t unitsLeftAt(int e) const {
    uint64_t sum = 0;
    for (size_t i = 0; i < weights_.size(); ++i) {
      if (left_[i]) sum = std::min(kCap, sum + unitsOf(weights_[i], e));
    }
    return sum;
  }

  // The smallest e with fewer than 2^60 units left: U(e) does not grow
  // with e, U(-1300) is capped and U(1100) counts one unit per row.
  void regrid() {
    ++grids_;
    int coarse = 1100, fine = -1300;  // U(coarse) < 2^60 <= U(fine)
    while (coarse - fine > 1) {
      const int mid = fine + (coarse - fine) / 2;
      if (unitsLeftAt(mid) < (uint64_t{1} << 60)) {
        coarse = mid;
      } else {
        fine = mid;
      }
    }
    for (size_t i = 0; i < weights_.size(); ++i) {
      units_[i] = left_[i] ? unitsOf(weights_[i], coarse) : 0;
    }
  }

  std::vector<double> weights_;
  std::vector<uint64_t> units_;
  std::vector<bool> left_;
  size_t drawable_ = 0;
  int grids_ = 0;
};

// Weights of several shapes, made from the generator's values.
std::vector<double> makeWeights(int shape, size_t n, LibcRandom* rng) {
  std::vector<double> w(n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t r = rng->next();
    switch (shape) {
      case 0:  // uniform in (0, 1]
        w[i] = (r + 1.0) / 2147483648.0;
        break;
      case 1:  // a third of them 0
        w[i] = r % 3 == 0 ? 0.0 : (r >> 2) / 536870912.0;
        break;
      case 2:  // few distinct values, many ties
        w[i] = static_cast<double>(r % 4) * 0.5;
        break;
      case 3: {  // any finite double >= 0, subnormals included
        const uint64_t field = r % 2047;
        const uint64_t fraction =
            ((uint64_t{rng->next()} << 21) ^ rng->next()) &
            ((uint64_t{1} << 52) - 1);
        w[i] = std::bit_cast<double>(field << 52 | fraction);
        break;
      }
      case 4:  // falling by 2^-20 steps from row to row: regrids often
        w[i] =
            std::ldexp(1.0 + r / 4294967296.0, -20 * static_cast<int>(i % 100));
        break;
      default:  // near the largest double
        w[i] = kMax * ((r >> 8) / 8388608.0);
        break;
    }
  }
  return w;
}

TEST(SuccessiveSampler, AgreesWithALinearScan) {
  constexpr uint32_t kSeed = 20240611;
  std::printf("generator seed %u\n", kSeed);
  LibcRandom rng(kSeed);
  const size_t sizes[] = {1,  2,  3,  4,   5,   7,   8,   9,    16,   17,  31,
                          33, 64, 99, 128, 129, 255, 257, 1000, 1025, 2000};
  SuccessiveSampler sampler;
  ReferenceSampler reference;
  int regrids = 0;
  for (int shape = 0; shape < 6; ++shape) {
    for (size_t n : sizes) {
      const std::vector<double> w = makeWeights(shape, n, &rng);
      std::string err;
      ASSERT_TRUE(sampler.reset(w.data(), n, &err)) << err;
      reference.reset(w);
      const int gridsBefore = reference.grids();
      size_t draws = 0;
      while (reference.drawable() > 0) {
        ASSERT_EQ(sampler.drawable(), reference.drawable());
        ASSERT_EQ(sampler.unitsLeft(), reference.unitsLeft())
            << "shape " << shape << ", " << n << " rows, draw " << draws;
        const uint32_t r = rng.next();
        const size_t want = reference.draw(r);
        ASSERT_EQ(sampler.draw(r), want)
            << "shape " << shape << ", " << n << " rows, draw " << draws
            << ", r " << r;
        ++draws;
      }
      EXPECT_EQ(sampler.drawable(), 0u);
      EXPECT_EQ(sampler.unitsLeft(), 0u);
      regrids += reference.grids() - gridsBefore;
    }
  }
  std::printf("regrids after reset: %d\n", regrids);
  EXPECT_GT(regrids, 0);  // the regrid path was taken
}

// Each row is drawn at most once, never with weight 0, and every row of
// positive weight is drawn before drawable() reaches 0, for a group large
// enough that the tree has many levels.
TEST(SuccessiveSampler, DrawsEveryDrawableRowOnce) {
  LibcRandom rng(99);
  for (int shape : {1, 3, 4}) {
    const std::vector<double> w = makeWeights(shape, 50000, &rng);
    SuccessiveSampler sampler;
    std::string err;
    ASSERT_TRUE(sampler.reset(w.data(), w.size(), &err));
    std::vector<char> seen(w.size(), 0);
    size_t positive = 0;
    for (double x : w) positive += x > 0 ? 1 : 0;
    ASSERT_EQ(sampler.drawable(), positive);
    while (sampler.drawable() > 0) {
      const size_t row = sampler.draw(rng.next());
      ASSERT_LT(row, w.size());
      ASSERT_GT(w[row], 0.0) << "shape " << shape << ", row " << row;
      ASSERT_EQ(seen[row], 0) << "shape " << shape << ", row " << row;
      seen[row] = 1;
    }
    size_t drawn = 0;
    for (char s : seen) drawn += static_cast<size_t>(s);
    EXPECT_EQ(drawn, positive) << "shape " << shape;
  }
}

// The probability of drawing exactly the rows `order`, in that order:
// each row's weight over the weight left before it.
double orderProbability(const std::vector<double>& w,
                        const std::vector<size_t>& order) {
  double total = 0;
  for (double x : w) total += x;
  double p = 1;
  for (size_t row : order) {
    p *= w[row] / total;
    total -= w[row];
  }
  return p;
}

// Every ordered choice of k distinct rows out of n.
void orders(size_t n, size_t k, std::vector<size_t>* prefix,
            std::vector<std::vector<size_t>>* out) {
  if (prefix->size() == k) {
    out->push_back(*prefix);
    return;
  }
  for (size_t row = 0; row < n; ++row) {
    bool used = false;
    for (size_t p : *prefix) used = used || p == row;
    if (used) continue;
    prefix->push_back(row);
    orders(n, k, prefix, out);
    prefix->pop_back();
  }
}

// Draw frequencies against the exact successive-sampling probabilities, at
// a fixed generator seed, so the outcome is the same on every run. The
// chi-square test runs over the ordered draws (cells expected below 5 times
// pooled), which covers which rows come out and in what order; each row's
// inclusion frequency is also held within 5 standard errors of its exact
// inclusion probability.
TEST(SuccessiveSampler, FrequenciesMatchSuccessiveSampling) {
  constexpr uint32_t kSeed = 12345;
  constexpr int kTrials = 200000;
  const struct {
    std::vector<double> weights;
    size_t k;
  } cases[] = {
      {{0.01, 0.99}, 1},
      {{1, 1, 1}, 3},
      {{1, 3}, 2},
      {{0.1, 0.2, 0.3, 0.4}, 2},
      {{1e-3, 1, 1, 1}, 2},
      {{5, 0, 1, 0, 2, 7}, 3},
      {{1, 2, 3, 4, 5, 6}, 3},
      {{1, 2, 3, 4, 5, 6}, 1},
  };
  SuccessiveSampler sampler;
  for (const auto& c : cases) {
    const std::vector<double>& w = c.weights;
    std::vector<std::vector<size_t>> cells;
    std::vector<size_t> prefix;
    orders(w.size(), c.k, &prefix, &cells);
    // An order's cell: its rows as the digits of a number in base n.
    const auto cellOf = [&](const std::vector<size_t>& order) {
      size_t code = 0;
      for (size_t row : order) code = code * w.size() + row;
      return code;
    };
    std::vector<int> observed(
        cellOf(std::vector<size_t>(c.k, w.size() - 1)) + 1, 0);
    std::vector<int> included(w.size(), 0);
    LibcRandom rng(kSeed);
    for (int t = 0; t < kTrials; ++t) {
      std::string err;
      ASSERT_TRUE(sampler.reset(w.data(), w.size(), &err));
      size_t code = 0;
      for (size_t j = 0; j < c.k; ++j) {
        const size_t row = sampler.draw(rng.next());
        code = code * w.size() + row;
        ++included[row];
      }
      ++observed[code];
    }
    // Cells in enumeration order; impossible ones must never occur.
    double chi2 = 0, pooledExpected = 0;
    int pooledObserved = 0, df = -1;
    for (const std::vector<size_t>& cell : cells) {
      const double p = orderProbability(w, cell);
      const int o = observed[cellOf(cell)];
      if (p == 0) {
        EXPECT_EQ(o, 0) << "an impossible order was drawn";
        continue;
      }
      const double e = p * kTrials;
      if (e < 5) {
        pooledExpected += e;
        pooledObserved += o;
        continue;
      }
      chi2 += (o - e) * (o - e) / e;
      ++df;
    }
    if (pooledExpected > 0) {
      chi2 += (pooledObserved - pooledExpected) *
              (pooledObserved - pooledExpected) / pooledExpected;
      ++df;
    }
    std::string text;
    for (double x : w) {
      char buffer[32];
      text += std::string(buffer, std::to_chars(buffer, buffer + 32, x).ptr);
      text += ' ';
    }
    // The chi-square quantile for 1 - 1e-4 (Wilson and Hilferty).
    const double z = 3.719;
    const double a = 2.0 / (9.0 * df);
    const double critical = df * std::pow(1 - a + z * std::sqrt(a), 3);
    std::printf("weights %s, %zu draw(s): chi-square %.2f, %d df, limit %.2f\n",
                text.c_str(), c.k, chi2, df, critical);
    EXPECT_LT(chi2, critical) << text << c.k << " draw(s)";

    for (size_t row = 0; row < w.size(); ++row) {
      double pi = 0;
      for (const std::vector<size_t>& cell : cells) {
        for (size_t x : cell) {
          if (x == row) pi += orderProbability(w, cell);
        }
      }
      const double freq = static_cast<double>(included[row]) / kTrials;
      const double se = std::sqrt(pi * (1 - pi) / kTrials);
      std::printf("  row %zu: inclusion %.5f, exact %.5f\n", row, freq, pi);
      EXPECT_LE(std::fabs(freq - pi), 5 * se + 1e-12)
          << text << c.k << " draw(s), row " << row;
    }
  }
}

}  // namespace
}  // namespace wp2d
