// Draws without replacement: successive sampling of one group's rows.
#ifndef WP2D_SUCCESSIVE_H_
#define WP2D_SUCCESSIVE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wp2d {

// Draws a group's rows one after another without replacement: each draw
// takes one row not yet drawn, with probability proportional to its weight
// among the rows not yet drawn (successive sampling). A row of weight 0 is
// never drawn; once every row of positive weight is drawn, drawable() is 0.
//
// Units. The arithmetic is exact. Each row left holds a whole number of
// units: its weight divided by the grid 2^e, rounded up, so a positive
// weight never holds 0 units and a weight of 0 holds none. The grid is
// chosen for the rows left: e is the smallest integer for which they hold
// fewer than 2^60 units together. Since halving the grid at most doubles a
// row's units, they then hold at least 2^59. Every sum of units is an exact
// 64-bit integer, whatever the order of the additions: any weights that are
// finite and not negative work, however far apart, with no overflow and no
// rounding. So the partial sums of the tree below and a plain left-to-right
// scan see the same totals, and a removal leaves no trace of rounding.
// (With double sums a node's sum is its children's sum rounded, so the
// prefix sums a tree descends through differ from a left-to-right scan's,
// need not even grow from row to row, and would make the rule depend on the
// tree's shape; recomputing nodes after removals keeps them from drifting,
// but not consistent with each other.)
//
// The draw rule. With U the units of the rows left and u = r / 2^31 for the
// generator value r, the target is u * U, taken exactly: r * U / 2^31. The
// row drawn is the first row, in the given order, whose cumulative units
// among the rows left (its own included) exceed the target. Since the
// cumulative units are whole numbers, comparing them with
// floor(r * U / 2^31) gives the same result; that floor is computed exactly
// in 64-bit integers. The target is below U, so such a row always exists,
// and its own units are positive: it is neither a drawn row nor a row of
// weight 0. Row j, with cumulative units C(j) and C(j-1) before it, is drawn
// for the r with C(j-1) * 2^31 <= r * U < C(j) * 2^31: units(j) / U of the
// 2^31 values of r, to within one value. A target that equals a row's
// cumulative units passes over that row, as with draws with replacement:
// r = 0 draws the first row left of positive weight.
//
// Accuracy. A row's units times 2^e lie in [w, w + 2^e), so with m rows left
// holding U units, a row's share of the units is within (m + 1) / U of its
// share of the weight. The rows left are kept at 2^52 units or more: when a
// draw leaves them fewer, the grid is chosen again for the rows left (a
// regrid, O(n) like reset). A share is then within (m + 1) * 2^-52 of exact,
// less than one step (2^-31) of the generator for up to 2^20 rows left. A
// regrid happens only once the rows left weigh less than 1/64 of what the
// rows had when the grid was last chosen; a group sees none as long as its
// rows left keep that much of the weight, and even weights spread over the
// whole range of doubles cause a few hundred at most.
//
// The tree. Leaves 0 .. n-1 of a complete binary tree with a power of two
// P >= n leaves hold the rows' units (the leaves beyond n hold 0); every
// inner node holds the sum of its two children, the root the units left. A
// draw descends from the root with the target T = floor(r * U / 2^31): at a
// node whose left child holds L units it goes left when T < L, else it
// subtracts L from T and goes right. Each step keeps T below the units of
// the node it goes to, so it ends at the leaf of the first row whose
// cumulative units exceed the target. That leaf is set to 0 and its
// ancestors are summed again from their children. Both are O(log n).
//
// One object serves any number of groups in turn; its working memory (the
// tree) is reused across groups.
class SuccessiveSampler {
 public:
  // Takes a group: weights[0 .. n), a group's rows in the group's order (for
  // the pipeline: ascending weight, ties in file order), the order that
  // "first row" above refers to. Draws report rows as indices into it.
  // The weights are borrowed: they must stay valid and unchanged until the
  // next reset() or the sampler's end, since a regrid reads them again.
  // Returns false, filling *err, when a weight is negative, infinite or not
  // a number (the message names the first such weight by its index from 0
  // and its value); the sampler then holds no rows (drawable() == 0).
  bool reset(const double* weights, size_t n, std::string* err);

  // The rows with weight > 0 not yet drawn.
  size_t drawable() const { return drawable_; }

  // The units the rows left hold on their grid (U above): 0 when none is
  // left, else in [2^52, 2^60). For tests and diagnostics.
  uint64_t unitsLeft() const { return tree_.empty() ? 0 : tree_[1]; }

  // Draws one row not yet drawn, with probability proportional to its
  // weight among the rows left, from one generator value r by the rule
  // above. Returns the row's index; that row is then no longer left.
  // REQUIRES: drawable() > 0, r < 2^31.
  size_t draw(uint32_t r);

 private:
  // Chooses the grid for the rows left (those whose leaves are not 0), sets
  // their leaves to their units on it and sums the inner nodes again.
  void regrid();
  // The units of the rows left on the grid 2^e, stored into their leaves
  // when `store` is set, and in *below (unless null) their units on the grid
  // 2^(e-1). REQUIRES: every row left holds fewer than 2^61 units on the
  // finer of the two grids.
  uint64_t unitsAt(int e, bool store, uint64_t* below);

  const double* weights_ = nullptr;
  size_t n_ = 0;
  size_t leaves_ = 1;           // P, a power of two >= n
  size_t drawable_ = 0;         // rows left: leaves holding units
  std::vector<uint64_t> tree_;  // node i at tree_[i]: 1 the root, leaves at P
};

}  // namespace wp2d

#endif  // WP2D_SUCCESSIVE_H_
