// PoseGrid: exact nearest and k-nearest neighbours of planar states or SE(2) poses
// under the metric |position difference| + rho * |shorter turn| (rho = 0: Euclidean
// in the plane), with insertion one state at a time, as tree planners grow.
//
// A uniform grid over (x, y) covers the given bounds, and after each layout the
// stored states' box (states outside it go to the border cells); it is laid out
// again, finer, whenever the count has grown past kPoseGridRelayoutFactor times its
// cells (core/limits.hpp). A query visits the cells
// in rings about its own cell, nearest ring first; each cell keeps the box of the
// positions it holds, whose distance from the query (computed with the same roundings
// as the states' own) is a lower bound for every state in it, the turn's term being at
// least 0. A ring R cells out lies at least (R - 1) cell sides away, so the walk stops
// once that exceeds the k-th best. Ties are broken by insertion order (the earlier
// state first).
#pragma once

#include <cstdint>
#include <vector>

#include "core/geometry/polygon.hpp"
#include "core/limits.hpp"

namespace brimquell {

class PoseGrid {
 public:
  // dim 2 (x, y) or 3 (x, y, theta); `bounds` the region the states mostly lie in.
  PoseGrid(int dim, const Box& bounds, double rho);

  int size() const noexcept { return static_cast<int>(tags_.size()); }
  int dim() const noexcept { return dim_; }
  // The i-th stored state (dim values) and its tag.
  const double* state(int i) const noexcept { return &coords_[static_cast<std::size_t>(i) * 3]; }
  int tag(int i) const noexcept { return tags_[static_cast<std::size_t>(i)]; }

  // Stores q (dim values) with `tag`; returns its index (the insertion number).
  int insert(const double* q, int tag);
  // The distance between q and stored state i.
  double distance(const double* q, int i) const noexcept;
  // Indices of the k nearest stored states of q, nearest first (ties: lower index
  // first); fewer when fewer are stored.
  void k_nearest(const double* q, int k, std::vector<int>& out) const;
  // The nearest stored state's index, -1 when none is stored.
  int nearest(const double* q) const;

 private:
  void layout(int cols, int rows);
  int cell_of(double x, double y) const noexcept;

  int dim_;
  Box bounds_;
  double rho_;
  std::vector<double> coords_;  // 3 per state (theta 0 for planar states)
  std::vector<int> tags_;
  int cols_ = 1, rows_ = 1;
  long long next_layout_ = kPoseGridRelayoutFactor;  // count beyond which to lay out again
  double cw_ = 1.0, ch_ = 1.0, inv_w_ = 1.0, inv_h_ = 1.0;
  std::vector<std::vector<std::int32_t>> cells_;
  std::vector<Box> cell_boxes_;  // box of the positions each cell holds
  mutable std::vector<std::pair<double, int>> best_;
};

}  // namespace brimquell
