/*
 * Keeps planar or SE(2) states in flat arrays and files their indices into grid cells by position,
 * so a neighbour query can skip most far states. Insertion appends a state, then either files it
 * in the current grid or rebuilds the grid, which files the stored states afresh. Queries walk
 * outward from the query's cell, holding the best candidates in a sorted scratch buffer that is a
 * member, so k_nearest and nearest calls on one grid must not overlap in time.
 */
#include "core/spatial/pose_grid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/limits.hpp"
#include "core/robot/se2.hpp"
#include "core/spatial/grid_cell.hpp"

namespace brimquell {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

PoseGrid::PoseGrid(int dim, const Box& bounds, double rho) : dim_(dim), bounds_(bounds), rho_(rho) {
  layout(1, 1);
}

void PoseGrid::layout(int cols, int rows) {
  cols_ = cols;
  rows_ = rows;
  const double w = bounds_.max_x - bounds_.min_x, h = bounds_.max_y - bounds_.min_y;
  // A box without extent on an axis gets a unit cell side, which keeps the inverses below finite.
  cw_ = w > 0.0 ? w / cols_ : 1.0;
  ch_ = h > 0.0 ? h / rows_ : 1.0;
  inv_w_ = 1.0 / cw_;
  inv_h_ = 1.0 / ch_;
  cells_.assign(static_cast<std::size_t>(cols_) * rows_, {});
  // Inverted infinite boxes are empty: the first position included sets all four sides.
  cell_boxes_.assign(cells_.size(), Box{kInf, -kInf, kInf, -kInf});
  for (int i = 0; i < size(); ++i) {
    const double* s = state(i);
    const auto c = static_cast<std::size_t>(cell_of(s[0], s[1]));
    cells_[c].push_back(i);
    cell_boxes_[c].include(s[0], s[1]);
  }
}

int PoseGrid::cell_of(double x, double y) const noexcept {
  return grid_cell(y, bounds_.min_y, inv_h_, rows_) * cols_ +
         grid_cell(x, bounds_.min_x, inv_w_, cols_);
}

int PoseGrid::insert(const double* q, int tag) {
  const int i = size();
  coords_.push_back(q[0]);
  coords_.push_back(q[1]);
  // The stride is 3 even for planar states, whose q[2] is not read.
  coords_.push_back(dim_ == 3 ? q[2] : 0.0);
  tags_.push_back(tag);
  if (size() > next_layout_) {
    // The grid covers the states' own box from now on (when it has an area), so that
    // states clustered in a small part of the bounds still spread over many cells.
    Box seen{kInf, -kInf, kInf, -kInf};
    for (int j = 0; j < size(); ++j) seen.include(state(j)[0], state(j)[1]);
    if (seen.max_x - seen.min_x > 0.0 && seen.max_y - seen.min_y > 0.0 &&
        std::isfinite(seen.max_x - seen.min_x) && std::isfinite(seen.max_y - seen.min_y))
      bounds_ = seen;
    const double w = std::max(bounds_.max_x - bounds_.min_x, 1e-300);
    const double h = std::max(bounds_.max_y - bounds_.min_y, 1e-300);
    const double target = static_cast<double>(size()) / kPoseGridStatesPerCell;
    // Splits the target in the ratio w / h so cells come out roughly square: target 100 with w / h
    // = 4 gives 20 columns and 5 rows.
    const double side = std::sqrt(target * w / h);
    const int cols = std::clamp(static_cast<int>(std::ceil(side)), 1, kPoseGridMaxSide);
    const int rows = std::clamp(static_cast<int>(std::ceil(target / cols)), 1, kPoseGridMaxSide);
    // The next layout waits until the count has doubled at least, so that layouts
    // cost O(1) per insertion however the cells come out.
    next_layout_ = std::max<long long>(2LL * size(), kPoseGridRelayoutFactor * 1LL * cols * rows);
    if (std::isfinite(side)) {
      layout(cols, rows);
      // State i was appended before layout ran and is already filed; going on would list it twice.
      return i;
    }
  }
  const auto c = static_cast<std::size_t>(cell_of(q[0], q[1]));
  cells_[c].push_back(i);
  cell_boxes_[c].include(q[0], q[1]);
  return i;
}

double PoseGrid::distance(const double* q, int i) const noexcept {
  const double* s = state(i);
  const double dx = s[0] - q[0], dy = s[1] - q[1];
  const double d = std::sqrt(dx * dx + dy * dy);
  return dim_ == 3 ? d + rho_ * std::fabs(shorter_turn(q[2], s[2])) : d;
}

void PoseGrid::k_nearest(const double* q, int k, std::vector<int>& out) const {
  out.clear();
  if (k <= 0 || size() == 0) return;
  best_.clear();
  const auto better = [](const std::pair<double, int>& a, const std::pair<double, int>& b) {
    return a.first < b.first || (a.first == b.first && a.second < b.second);
  };
  const auto full = [&] { return static_cast<int>(best_.size()) >= k; };
  const auto offer = [&](double d, int i) {
    const std::pair<double, int> e{d, i};
    // An equal distance with a lower index still displaces the last entry, so the order of
    // visiting cells doesn't affect ties.
    if (full() && !better(e, best_.back())) return;
    if (full()) best_.pop_back();
    best_.insert(std::upper_bound(best_.begin(), best_.end(), e, better), e);
  };
  const int cx = grid_cell(q[0], bounds_.min_x, inv_w_, cols_);
  const int cy = grid_cell(q[1], bounds_.min_y, inv_h_, rows_);
  // The smaller side bounds both axes, shaved slightly so rounding can't end the walk early.
  const double step = std::min(cw_, ch_) * (1.0 - 0x1p-20);
  const int max_ring = std::max(cols_, rows_);
  for (int ring = 0; ring <= max_ring; ++ring) {
    // With step about 2 and a k-th best of 5, ring 4 stops the walk, since 3 * 2 > 5. The strict
    // test still visits rings that could hold a tie.
    if (ring >= 1 && full() && (ring - 1) * step > best_.back().first) break;
    const int r0 = cy - ring, r1 = cy + ring, c0 = cx - ring, c1 = cx + ring;
    for (int r = std::max(r0, 0); r <= std::min(r1, rows_ - 1); ++r) {
      const bool edge_row = r == r0 || r == r1;
      for (int c = std::max(c0, 0); c <= std::min(c1, cols_ - 1); ++c) {
        if (!edge_row && c != c0 && c != c1) {
          // The loop's increment then lands on c1: for c0 = 3 and c1 = 7, c goes from 4 to 6, then
          // 7.
          c = std::min(c1, cols_ - 1) - 1;  // jump to the ring's right side
          // With the right side off the grid the row is finished; continuing would return to this
          // same column forever.
          if (c1 > cols_ - 1) break;
          continue;
        }
        const auto cell = static_cast<std::size_t>(r) * cols_ + c;
        const std::vector<std::int32_t>& held = cells_[cell];
        if (held.empty()) continue;
        if (full()) {
          const Box& b = cell_boxes_[cell];
          // The gap on an axis is 0 when q lies within the box's span there.
          const double gx = std::max({0.0, b.min_x - q[0], q[0] - b.max_x});
          const double gy = std::max({0.0, b.min_y - q[1], q[1] - b.max_y});
          if (std::sqrt(gx * gx + gy * gy) > best_.back().first) continue;
        }
        for (const std::int32_t i : held) offer(distance(q, i), i);
      }
    }
  }
  for (const auto& e : best_) out.push_back(e.second);
}

int PoseGrid::nearest(const double* q) const {
  thread_local std::vector<int> one;
  k_nearest(q, 1, one);
  return one.empty() ? -1 : one[0];
}

}  // namespace brimquell
