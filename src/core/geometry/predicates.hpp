// Exact planar predicates: point in polygon, segment against segment, segment
// against polygon. None of them allocates or copies a polygon.
#pragma once

#include "core/geometry/polygon.hpp"

namespace brimquell {

// True when `point` lies in the region the polygon occupies: its interior for a solid
// polygon, everything outside its ring for a hollow one. Winding number with
// half-open crossing rules and no tolerance: an upward edge counts only for a point
// strictly left of it, a downward edge for a point right of or on its line.
bool inside_polygon(const Point2& point, const Polygon& polygon) noexcept;

// The results of the segment tests (returned as plain ints).
enum SegmentContact : int {
  // The segments do not meet (or: the segment is free of the polygon).
  kNoContact = 0,
  // They meet in one point: a non-parallel crossing or touching, or a degenerate
  // segment lying on the other.
  kMeetInPoint = 1,
  // Collinear, both proper, and the start or end of the first lies within the second.
  kCollinearOverlap = 2,
  // segment_intersects_polygon only: no edge is met and both end points lie in the
  // region the polygon occupies.
  kInsideRegion = 3,
};

// kNoContact, kMeetInPoint or kCollinearOverlap, as above. Not symmetric in the
// collinear case.
int segments_intersect(const Segment2& first, const Segment2& second) noexcept;

// The code of the first polygon edge (in order) that `segment` meets
// (kMeetInPoint or kCollinearOverlap); else kInsideRegion when both end points lie in
// the occupied region; else kNoContact.
int segment_intersects_polygon(const Segment2& segment, const Polygon& polygon) noexcept;

// Bounds that hold for every polygon of a set: each is solid with a finite box that
// lies in `hull`, has box sides of at most `max_side` (as Box sides are computed:
// max_x - min_x, max_y - min_y) and a min_edge_dx() of at least `min_edge_dx`.
struct PolygonSetBounds {
  Box hull;
  double max_side = 0.0;
  double min_edge_dx = 0.0;
};

// Gaps that let a caller rule out polygons of such a set without testing them: for a
// segment with finite end points, every polygon of the set whose box lies more than
// `x` beyond the segment's box along x, or more than `y` along y (gaps computed as
// segment_intersects_polygon's pre-test computes them), gives kNoContact. Both are
// NaN or infinite when no such bound is available (then nothing may be ruled out).
//
// `transversal` lets the caller vouch for the segment's direction, for much smaller
// gaps: with u = B - A and v = D - C as segments_intersect computes them (each
// coordinate one rounded difference), every edge (C, D) of every polygon of the set
// either is zero, or is parallel to u exactly along an axis (both have vy = uy = 0,
// or both vx = ux = 0), or makes with u an angle, modulo pi, of at least 2^-21 rad;
// or u is zero. direction_key and kDirectionKeyGap give a cheap certificate of that.
// The proof of both margins is in docs/obstacle_grid.md.
struct FarMargins {
  double x;
  double y;
};
FarMargins far_margins(const Segment2& segment, const PolygonSetBounds& bounds,
                       bool transversal = false) noexcept;

// A key for the direction of the non-zero vector (x, y) modulo pi (a "pseudo-angle"):
// y / (x + |y|) after turning (x, y) to x >= 0 (and y > 0 when x is 0), in [-1, 1],
// increasing with the angle and 2-periodic over a half turn (keys -1 and 1 are one
// direction). Two vectors whose keys, as computed here for finite coordinates below
// 2^1020, lie at least kDirectionKeyGap - 2^-51 apart on that circle of length 2 make
// an angle of at least 2^-21 rad modulo pi (docs/obstacle_grid.md). NaN for (0, 0).
double direction_key(double x, double y) noexcept;
inline constexpr double kDirectionKeyGap = 0x1p-20;

}  // namespace brimquell
