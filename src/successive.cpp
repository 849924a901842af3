#include "successive.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <limits>

namespace wp2d {

namespace {

// The rows left hold fewer units than this on the grid chosen for them.
constexpr uint64_t kGridUnits = uint64_t{1} << 60;
// A draw that leaves the rows left with fewer units than this regrids.
constexpr uint64_t kRegridBelow = uint64_t{1} << 52;

// A finite weight w >= 0 as mant * 2^exp exactly, mant < 2^53, taken from
// its IEEE bits (so no floating-point operation is involved).
struct Parts {
  uint64_t mant;
  int exp;
};

Parts split(double w) {
  const uint64_t bits = std::bit_cast<uint64_t>(w);
  const int field = static_cast<int>((bits >> 52) & 0x7ff);
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  if (field == 0) return {fraction, -1074};
  return {fraction | (uint64_t{1} << 52), field - 1075};
}

// The bit length of a positive weight's value: w < 2^top <= 2w.
int topBit(double w) {
  const Parts p = split(w);
  return p.exp + static_cast<int>(std::bit_width(p.mant));
}

// ceil(w / 2^e) for a positive weight w = p. REQUIRES: the result is below
// 2^62.
uint64_t units(Parts p, int e) {
  const int shift = p.exp - e;
  if (shift >= 0) return p.mant << shift;
  if (shift <= -64) return 1;
  const int drop = -shift;
  const uint64_t kept = p.mant >> drop;
  const uint64_t lost = p.mant & ((uint64_t{1} << drop) - 1);
  return kept + (lost != 0 ? 1 : 0);
}

}  // namespace

bool SuccessiveSampler::reset(const double* weights, size_t n,
                              std::string* err) {
  weights_ = weights;
  n_ = n;
  drawable_ = 0;
  leaves_ = std::bit_ceil(std::max<size_t>(n, 1));
  tree_.assign(2 * leaves_, 0);
  for (size_t i = 0; i < n; ++i) {
    const double w = weights[i];
    if (!(w >= 0.0) || w > std::numeric_limits<double>::max()) {
      char text[32];
      const auto end = std::to_chars(text, text + sizeof text, w).ptr;
      *err = "weight " + std::to_string(i) + " is " + std::string(text, end) +
             "; a weight must be a finite number, 0 or more";
      weights_ = nullptr;
      n_ = 0;
      leaves_ = 1;
      drawable_ = 0;
      tree_.assign(2, 0);
      return false;
    }
    if (w > 0.0) {
      tree_[leaves_ + i] = 1;  // marks the row as left for regrid()
      ++drawable_;
    }
  }
  if (drawable_ > 0) regrid();
  return true;
}

uint64_t SuccessiveSampler::unitsAt(int e, bool store, uint64_t* below) {
  uint64_t sum = 0, sumBelow = 0;
  uint64_t* leaf = tree_.data() + leaves_;
  for (size_t i = 0; i < n_; ++i) {
    if (leaf[i] == 0) continue;
    const Parts p = split(weights_[i]);
    const uint64_t u = units(p, e);
    sum += u;
    if (store) leaf[i] = u;
    if (below != nullptr) sumBelow += units(p, e - 1);
  }
  if (below != nullptr) *below = sumBelow;
  return sum;
}

void SuccessiveSampler::regrid() {
  // The weights left lie below 2^top, the largest of them at 2^(top-1) or
  // more, and there are m = drawable_ of them.
  const uint64_t* leaf = tree_.data() + leaves_;
  int top = std::numeric_limits<int>::min();
  for (size_t i = 0; i < n_; ++i) {
    if (leaf[i] != 0) top = std::max(top, topBit(weights_[i]));
  }
  // On this grid each row holds at most 2^(59 - bit_width(m)) units, so all
  // of them fewer than 2^59, and the largest at least 2^(58 - bit_width(m)).
  const int bits = static_cast<int>(std::bit_width(drawable_));
  int e = top - 59 + bits;
  const uint64_t first = unitsAt(e, false, nullptr);
  // Going k steps finer multiplies each row's units by at most 2^k, so
  // U(e - k) <= 2^k U(e) < 2^60 for k = 60 - bit_width(U(e)).
  e -= 60 - static_cast<int>(std::bit_width(first));
  // Now U(e) < 2^60; e is the grid once U(e - 1) >= 2^60. Otherwise go on
  // down by the same bound, which keeps U(e) < 2^60; U(e) grows with every
  // step, since it is at least the weight left over 2^e.
  for (;;) {
    uint64_t below = 0;
    unitsAt(e, true, &below);
    if (below >= kGridUnits) break;
    e -= 1 + (60 - static_cast<int>(std::bit_width(below)));
  }
  for (size_t i = leaves_ - 1; i > 0; --i) {
    tree_[i] = tree_[2 * i] + tree_[2 * i + 1];
  }
}

size_t SuccessiveSampler::draw(uint32_t r) {
  // T = floor(r * U / 2^31) with U = hi * 2^32 + lo: r * hi * 2^32 / 2^31
  // is a whole number, so only the r * lo part is floored. U < 2^60 keeps
  // every product below 2^63.
  const uint64_t total = tree_[1];
  const uint64_t hi = total >> 32;
  const uint64_t lo = total & 0xffffffffu;
  uint64_t target = 2 * (r * hi) + ((r * lo) >> 31);
  size_t node = 1;
  while (node < leaves_) {
    node *= 2;
    const uint64_t left = tree_[node];
    if (target >= left) {
      target -= left;
      ++node;
    }
  }
  tree_[node] = 0;
  for (size_t p = node / 2; p > 0; p /= 2) {
    tree_[p] = tree_[2 * p] + tree_[2 * p + 1];
  }
  --drawable_;
  if (drawable_ > 0 && tree_[1] < kRegridBelow) regrid();
  return node - leaves_;
}

}  // namespace wp2d
