// PlanarWorld: a rectangle of the plane with polygon obstacles, answering whether
// points and straight segments are free with the exact predicates (ObstacleSet).
#pragma once

#include <cstddef>
#include <vector>

#include "geometry/polygon.hpp"
#include "planning/obstacle_set.hpp"

namespace brimquell {

class PlanarWorld {
 public:
  // Keeps copies of `obstacles`. `bounds` must be finite with min <= max (else
  // std::invalid_argument); the obstacles are taken as given.
  PlanarWorld(std::vector<Polygon> obstacles, const Box& bounds);

  const std::vector<Polygon>& obstacles() const noexcept { return obstacles_.obstacles(); }
  const Box& bounds() const noexcept { return bounds_; }

  // In the closed bounds and in no obstacle's occupied region (inside_polygon).
  bool point_free(const Point2& p) const noexcept {
    return in_bounds(p) && !obstacles_.contains(p);
  }
  // Both ends in the closed bounds (so the whole segment is) and
  // segment_intersects_polygon is 0 for every obstacle: touching counts as blocked.
  bool segment_free(const Point2& a, const Point2& b) const noexcept {
    return in_bounds(a) && in_bounds(b) && !obstacles_.meets(Segment2(a, b));
  }
  // The lowest index of an obstacle whose occupied region holds p, or -1.
  int obstacle_at(const Point2& p) const noexcept { return obstacles_.first_containing(p); }

  // Array forms over n points (x, y interleaved) or n segments (ax, ay, bx, by per
  // segment); out receives one answer per entry.
  void points_free(const double* xy, std::size_t n, bool* out) const noexcept;
  void segments_free(const double* abxy, std::size_t n, bool* out) const noexcept;

 private:
  bool in_bounds(const Point2& p) const noexcept {
    return p.x() >= bounds_.min_x && p.x() <= bounds_.max_x && p.y() >= bounds_.min_y &&
           p.y() <= bounds_.max_y;
  }

  ObstacleSet obstacles_;
  Box bounds_;
};

// Whether the ring `points` (m rows, closing from the last back to the first) is
// simple: no two non-adjacent edges meet, and no two adjacent edges overlap. A
// degenerate edge (a repeated vertex) makes it not simple. Exact predicates, O(m^2).
bool ring_is_simple(const PolygonPoints& points);

}  // namespace brimquell
