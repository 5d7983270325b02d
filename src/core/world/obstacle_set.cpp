#include "core/world/obstacle_set.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/limits.hpp"
#include "core/spatial/grid_cell.hpp"

namespace brimquell {

ObstacleSet::ObstacleSet(std::vector<Polygon> obstacles) : obstacles_(std::move(obstacles)) {
  build_grid();
}

// The grid covers the hull of the boxes it holds with cells of one size; an obstacle
// is listed in every cell its box touches, with its lowest cell so that a query that
// covers several of them visits it once. Worlds where the cell size is not far above
// the rounding of the hull's coordinates get no grid.
void ObstacleSet::build_grid() {
  const auto n = static_cast<std::int32_t>(obstacles_.size());
  std::vector<std::int32_t> held;
  for (std::int32_t i = 0; i < n; ++i) {
    all_obstacles_.push_back(i);
    const Polygon& o = obstacles_[static_cast<std::size_t>(i)];
    if (o.is_solid() && o.box_is_finite())
      held.push_back(i);
    else
      always_tested_.push_back(i);
  }
  if (held.size() < kObstacleGridMinObstacles) return;
  Box hull = obstacles_[static_cast<std::size_t>(held[0])].box();
  double max_side = 0.0;
  double min_dx = std::numeric_limits<double>::infinity();
  for (const std::int32_t i : held) {
    const Polygon& o = obstacles_[static_cast<std::size_t>(i)];
    const Box& b = o.box();
    hull.min_x = std::min(hull.min_x, b.min_x);
    hull.max_x = std::max(hull.max_x, b.max_x);
    hull.min_y = std::min(hull.min_y, b.min_y);
    hull.max_y = std::max(hull.max_y, b.max_y);
    max_side = std::max(max_side, std::max(b.max_x - b.min_x, b.max_y - b.min_y));
    min_dx = std::min(min_dx, o.min_edge_dx());
  }
  const double width = hull.max_x - hull.min_x, height = hull.max_y - hull.min_y;
  const double scale = std::max({std::fabs(hull.min_x), std::fabs(hull.max_x),
                                 std::fabs(hull.min_y), std::fabs(hull.max_y), width, height});
  if (!(std::isfinite(width) && std::isfinite(height) && std::isfinite(scale) && scale > 0.0 &&
        scale < 0x1p900 && scale > 0x1p-900))
    return;
  const int side = std::clamp(
      static_cast<int>(std::ceil(std::sqrt(kObstacleGridCellsPerObstacle * held.size()))),
      kObstacleGridMinSide, kObstacleGridMaxSide);
  cols_ = width > 0x1p-20 * scale ? side : 1;
  rows_ = height > 0x1p-20 * scale ? side : 1;
  // Cells no smaller than 2^-26 of the scale, so that the query slack (2^-28 of it) is
  // far above every rounding made while mapping a query.
  cell_w_ = std::max(width / cols_, 0x1p-26 * scale);
  cell_h_ = std::max(height / rows_, 0x1p-26 * scale);
  inv_w_ = 1.0 / cell_w_;
  inv_h_ = 1.0 / cell_h_;
  grid_scale_ = scale;
  grid_bounds_ = PolygonSetBounds{hull, max_side, min_dx};

  const auto cell_range = [&](const Box& b, int& c0, int& c1, int& r0, int& r1) {
    c0 = grid_cell(b.min_x, hull.min_x, inv_w_, cols_);
    c1 = grid_cell(b.max_x, hull.min_x, inv_w_, cols_);
    r0 = grid_cell(b.min_y, hull.min_y, inv_h_, rows_);
    r1 = grid_cell(b.max_y, hull.min_y, inv_h_, rows_);
  };
  std::vector<std::int32_t> counts(static_cast<std::size_t>(cols_) * rows_ + 1, 0);
  for (const std::int32_t i : held) {
    int c0, c1, r0, r1;
    cell_range(obstacles_[static_cast<std::size_t>(i)].box(), c0, c1, r0, r1);
    for (int r = r0; r <= r1; ++r)
      for (int c = c0; c <= c1; ++c) ++counts[static_cast<std::size_t>(r) * cols_ + c + 1];
  }
  for (std::size_t c = 1; c < counts.size(); ++c) counts[c] += counts[c - 1];
  cell_start_ = counts;
  cell_entries_.resize(static_cast<std::size_t>(counts.back()));
  for (const std::int32_t i : held) {
    int c0, c1, r0, r1;
    cell_range(obstacles_[static_cast<std::size_t>(i)].box(), c0, c1, r0, r1);
    for (int r = r0; r <= r1; ++r)
      for (int c = c0; c <= c1; ++c)
        cell_entries_[static_cast<std::size_t>(counts[static_cast<std::size_t>(r) * cols_ + c]++)] =
            GridEntry{i, c0, r0};
  }
  // The directions of the held obstacles' edges, with each difference rounded as
  // segments_intersect rounds it (dx - cx from the ring's stored coordinates).
  keys_known_ = true;
  for (const std::int32_t i : held) {
    const auto& pts = obstacles_[static_cast<std::size_t>(i)].points();
    const Eigen::Index n = pts.rows();
    for (Eigen::Index k = 0; k < n; ++k) {
      const Eigen::Index j = (k + 1 == n) ? 0 : k + 1;
      const double vx = pts(j, 0) - pts(k, 0), vy = pts(j, 1) - pts(k, 1);
      if (vx == 0.0 && vy == 0.0) continue;  // u x v rounds to 0: the parallel branch
      const double key = direction_key(vx, vy);
      if (!std::isfinite(key)) keys_known_ = false;
      edge_keys_.keys.push_back(key);
      if (vx != 0.0 && vy != 0.0) oblique_keys_.keys.push_back(key);
    }
  }
  if (keys_known_) {
    edge_keys_.index();
    oblique_keys_.index();
  } else {
    edge_keys_ = {};
    oblique_keys_ = {};
  }
  has_grid_ = true;
}

void ObstacleSet::SortedKeys::index() {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  buckets = 1;
  while (buckets < static_cast<int>(keys.size()) && buckets < (1 << 16)) buckets *= 2;
  inv = buckets / 2.0;
  start.assign(static_cast<std::size_t>(buckets) + 1, 0);
  for (const double k : keys)
    ++start[static_cast<std::size_t>(grid_cell(k, -1.0, inv, buckets)) + 1];
  for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
}

// grid_cell is monotone, so a key in an earlier bucket than v's is below v and one in
// a later bucket is at least v: the first key >= v lies in v's bucket or starts the
// next one.
std::vector<double>::const_iterator ObstacleSet::SortedKeys::lower_bound(double v) const noexcept {
  const auto b = static_cast<std::size_t>(grid_cell(v, -1.0, inv, buckets));
  return std::lower_bound(keys.begin() + start[b], keys.begin() + start[b + 1], v);
}

// A zero u makes u x v round to 0 against every edge; a horizontal u (uy == 0) makes it
// round to +-0 against every horizontal edge, a vertical one against every vertical
// edge, so those edges never reach the non-parallel branch and are left out. The keys'
// circle has length 2 (keys -1 and 1 name one direction), so a key is near the query's
// when it lies within the gap of the query's key shifted by -2, 0 or 2; the windows'
// own roundings (values below 4) are within 2^-51, which direction_key's contract allows.
bool ObstacleSet::transversal(double ux, double uy) const noexcept {
  if (ux == 0.0 && uy == 0.0) return true;
  if (!(keys_known_ && std::isfinite(ux) && std::isfinite(uy))) return false;
  const SortedKeys& keys = (ux == 0.0 || uy == 0.0) ? oblique_keys_ : edge_keys_;
  const double key = direction_key(ux, uy);
  if (!std::isfinite(key)) return false;
  for (const double shift : {0.0, -2.0, 2.0}) {
    const double lo = (key + shift) - kDirectionKeyGap;
    const double hi = (key + shift) + kDirectionKeyGap;
    if (keys.keys.empty() || hi < keys.keys.front() || lo > keys.keys.back()) continue;
    const auto it = keys.lower_bound(lo);
    if (it != keys.keys.end() && *it <= hi) return false;
  }
  return true;
}

// The grid skips an obstacle only when its box lies beyond far_margins' gaps of the
// segment's box, where segment_intersects_polygon provably gives kNoContact and
// inside_polygon of either end gives false (far_from_box in predicates.cpp); the gaps
// are the small, transversal ones when the segment crosses every edge the grid holds
// at a certified angle (see transversal; the proof is in docs/obstacle_grid.md).
// The query range is the segment's box widened by those gaps and by a slack of 2^-28
// of the grid's scale; with every value involved within 2^16 of that scale, the
// roundings of the widening and of the pre-test's own gaps stay below 2^-32 of it, so
// every obstacle the pre-test could keep has a box that meets the range, and grid_cell
// is monotone. Queries beyond that reach visit every obstacle.
template <typename Visit>
bool ObstacleSet::visit_near(const Segment2& segment, Visit&& visit) const noexcept {
  if (!has_grid_) return visit_each(all_obstacles_, visit);
  const double ax = segment.first.x(), ay = segment.first.y();
  const double bx = segment.second.x(), by = segment.second.y();
  const double limit = 0x1p16 * grid_scale_;
  if (!(std::fabs(ax) < limit && std::fabs(ay) < limit && std::fabs(bx) < limit &&
        std::fabs(by) < limit))
    return visit_each(all_obstacles_, visit);
  const FarMargins m = far_margins(segment, grid_bounds_, transversal(bx - ax, by - ay));
  if (!(m.x < limit && m.y < limit)) return visit_each(all_obstacles_, visit);
  if (visit_each(always_tested_, visit)) return true;
  const double slack = 0x1p-28 * grid_scale_;
  const Box& hull = grid_bounds_.hull;
  const double lo_x = std::min(ax, bx) - m.x - slack, hi_x = std::max(ax, bx) + m.x + slack;
  const double lo_y = std::min(ay, by) - m.y - slack, hi_y = std::max(ay, by) + m.y + slack;
  const int c0 = grid_cell(lo_x, hull.min_x, inv_w_, cols_);
  const int c1 = grid_cell(hi_x, hull.min_x, inv_w_, cols_);
  const int r0 = grid_cell(lo_y, hull.min_y, inv_h_, rows_);
  const int r1 = grid_cell(hi_y, hull.min_y, inv_h_, rows_);
  // Within the cells, an obstacle whose own box misses the range is skipped as well:
  // by the argument above the pre-test rules it out just as it rules out the obstacles
  // of the cells outside the range.
  const auto meets_range = [&](std::int32_t i) {
    const Box& b = obstacles_[static_cast<std::size_t>(i)].box();
    return !(b.min_x > hi_x || b.max_x < lo_x || b.min_y > hi_y || b.max_y < lo_y);
  };
  return visit_cells(c0, c1, r0, r1, meets_range, visit);
}

bool ObstacleSet::meets(const Segment2& segment) const noexcept {
  return visit_near(segment, [&](std::int32_t i) {
    return segment_intersects_polygon(segment, obstacles_[static_cast<std::size_t>(i)]) !=
           kNoContact;
  });
}

bool ObstacleSet::contains(const Point2& p) const noexcept {
  return visit_near(Segment2(p, p), [&](std::int32_t i) {
    return inside_polygon(p, obstacles_[static_cast<std::size_t>(i)]);
  });
}

int ObstacleSet::first_containing(const Point2& p) const noexcept {
  int first = -1;
  visit_near(Segment2(p, p), [&](std::int32_t i) {
    if ((first < 0 || i < first) && inside_polygon(p, obstacles_[static_cast<std::size_t>(i)]))
      first = i;
    return false;
  });
  return first;
}

}  // namespace brimquell
