// ObstacleSet: the obstacles of a planar world, answering whether a point lies in one
// and whether a straight segment meets one, with the exact predicates. Every world of
// the core asks it: PolygonSpace, the package's PlanarWorld, and through them the
// roadmap builders, plan's links and path shortcuts.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/geometry/polygon.hpp"
#include "core/geometry/predicates.hpp"
#include "core/spatial/grid_cell.hpp"

namespace brimquell {

class ObstacleSet {
 public:
  ObstacleSet() = default;
  // Keeps `obstacles` (solid or hollow, in this order).
  explicit ObstacleSet(std::vector<Polygon> obstacles);

  const std::vector<Polygon>& obstacles() const noexcept { return obstacles_; }
  std::size_t size() const noexcept { return obstacles_.size(); }

  // Whether inside_polygon(p, o) holds for some obstacle o.
  bool contains(const Point2& p) const noexcept;
  // The lowest index of an obstacle o with inside_polygon(p, o), or -1.
  int first_containing(const Point2& p) const noexcept;
  // Whether segment_intersects_polygon(segment, o) is non-zero for some obstacle o:
  // touching counts as meeting.
  bool meets(const Segment2& segment) const noexcept;

  // Calls visit(i) for every obstacle i whose box comes within a small slack of `box`
  // (every hollow obstacle and every one the grid does not hold included), and for
  // none twice, until visit returns true; returns whether it did. An obstacle skipped
  // lies farther from the box than the predicates' tolerance can reach, so the bodies'
  // tests (world/body_queries.cpp) need not ask it. No allocation.
  template <typename Visit>
  bool visit_box(const Box& box, Visit&& visit) const noexcept;

 private:
  // Calls visit(i) for every obstacle i that may give an answer other than that of a
  // point far outside its box for `segment` (a point is a segment from itself to
  // itself), and for no obstacle twice, until visit returns true; returns whether it
  // did. The others provably answer as a far point does: kNoContact from
  // segment_intersects_polygon, false from inside_polygon (see the grid below).
  template <typename Visit>
  bool visit_near(const Segment2& segment, Visit&& visit) const noexcept;
  // The walk both visits share: visit(i), until it returns true, for each obstacle i in
  // `order`; and for each obstacle the grid holds in the cells c0..c1 x r0..r1 that
  // keep(i) accepts, once (in the first of its cells within that range).
  template <typename Visit>
  static bool visit_each(const std::vector<std::int32_t>& order, Visit&& visit) noexcept;
  template <typename Keep, typename Visit>
  bool visit_cells(int c0, int c1, int r0, int r1, Keep&& keep, Visit&& visit) const noexcept;
  void build_grid();
  // Whether far_margins may take `transversal` for a segment whose difference vector
  // (as segments_intersect computes it) is (ux, uy): u is zero, or its direction_key
  // lies at least kDirectionKeyGap (on the keys' circle) from that of every edge of the
  // grid's obstacles that is not zero and not parallel to u along the same axis.
  bool transversal(double ux, double uy) const noexcept;

  std::vector<Polygon> obstacles_;
  // A uniform grid over the boxes of the solid obstacles with finite boxes, so that a
  // query visits only the obstacles near it. Obstacles the grid does not hold (hollow
  // ones, which occupy everything far outside their box, and ones with a non-finite
  // box) are visited by every query.
  struct GridEntry {
    std::int32_t obstacle;
    std::int32_t first_col, first_row;  // the obstacle's lowest cell column and row
  };
  std::vector<std::int32_t> always_tested_;
  std::vector<std::int32_t> all_obstacles_;
  bool has_grid_ = false;
  PolygonSetBounds grid_bounds_;  // hull, largest side and min_edge_dx of those obstacles
  double grid_scale_ = 0.0;       // largest magnitude of the hull's coordinates and sides
  double cell_w_ = 0.0;           // cell width and height
  double cell_h_ = 0.0;
  double inv_w_ = 0.0, inv_h_ = 0.0;
  int cols_ = 0, rows_ = 0;
  std::vector<std::int32_t> cell_start_;  // cols_ * rows_ + 1 offsets into cell_entries_
  std::vector<GridEntry> cell_entries_;
  // Sorted direction_keys of the non-zero edges of the grid's obstacles: all of them,
  // and those that are neither horizontal (dy == 0) nor vertical (dx == 0), which are
  // the ones a horizontal or vertical segment can test in the non-parallel branch.
  // Each list with an index of buckets, so that a look-up reads the few keys of one
  // bucket instead of bisecting the whole list.
  struct SortedKeys {
    std::vector<double> keys;
    // Bucket b (grid_cell of a key over [-1, 1], monotone in the key) holds the keys
    // keys[start[b]] .. keys[start[b + 1] - 1].
    std::vector<std::int32_t> start;
    double inv = 0.0;
    int buckets = 1;
    void index();
    // The first key >= v, as std::lower_bound over all of them finds it.
    std::vector<double>::const_iterator lower_bound(double v) const noexcept;
  };
  SortedKeys edge_keys_;
  SortedKeys oblique_keys_;
  bool keys_known_ = false;  // every key finite (else no segment is transversal)
};

template <typename Visit>
bool ObstacleSet::visit_each(const std::vector<std::int32_t>& order, Visit&& visit) noexcept {
  for (const std::int32_t i : order)
    if (visit(i)) return true;
  return false;
}

template <typename Keep, typename Visit>
bool ObstacleSet::visit_cells(int c0, int c1, int r0, int r1, Keep&& keep,
                              Visit&& visit) const noexcept {
  for (int r = r0; r <= r1; ++r) {
    for (int c = c0; c <= c1; ++c) {
      const auto cell = static_cast<std::size_t>(r) * cols_ + c;
      const std::int32_t end = cell_start_[cell + 1];
      for (std::int32_t e = cell_start_[cell]; e < end; ++e) {
        const GridEntry& entry = cell_entries_[static_cast<std::size_t>(e)];
        // An obstacle spanning several cells of the range is visited in the first only.
        if (c != std::max(c0, entry.first_col) || r != std::max(r0, entry.first_row)) continue;
        if (keep(entry.obstacle) && visit(entry.obstacle)) return true;
      }
    }
  }
  return false;
}

template <typename Visit>
bool ObstacleSet::visit_box(const Box& box, Visit&& visit) const noexcept {
  if (!has_grid_) return visit_each(all_obstacles_, visit);
  const double limit = 0x1p16 * grid_scale_;
  if (!(std::fabs(box.min_x) < limit && std::fabs(box.max_x) < limit &&
        std::fabs(box.min_y) < limit && std::fabs(box.max_y) < limit))
    return visit_each(all_obstacles_, visit);
  if (visit_each(always_tested_, visit)) return true;
  const double slack = 0x1p-20 + 0x1p-28 * grid_scale_;
  const Box& hull = grid_bounds_.hull;
  if (box.min_x - slack > hull.max_x || box.max_x + slack < hull.min_x ||
      box.min_y - slack > hull.max_y || box.max_y + slack < hull.min_y)
    return false;
  const int c0 = grid_cell(box.min_x - slack, hull.min_x, inv_w_, cols_);
  const int c1 = grid_cell(box.max_x + slack, hull.min_x, inv_w_, cols_);
  const int r0 = grid_cell(box.min_y - slack, hull.min_y, inv_h_, rows_);
  const int r1 = grid_cell(box.max_y + slack, hull.min_y, inv_h_, rows_);
  const auto near_box = [&](std::int32_t i) {
    const Box& b = obstacles_[static_cast<std::size_t>(i)].box();
    return !(b.min_x - slack > box.max_x || b.max_x + slack < box.min_x ||
             b.min_y - slack > box.max_y || b.max_y + slack < box.min_y);
  };
  return visit_cells(c0, c1, r0, r1, near_box, visit);
}

}  // namespace brimquell
