// Exact planar predicates: point in polygon, segment against segment, segment
// against polygon. None of them allocates or copies a polygon.
#pragma once

#include "geometry/polygon.hpp"

namespace brimquell {

// True when `point` lies in the region the polygon occupies: its interior for a solid
// polygon, everything outside its ring for a hollow one. Winding number with
// half-open crossing rules and no tolerance: an upward edge counts only for a point
// strictly left of it, a downward edge for a point right of or on its line.
bool inside_polygon(const Point2& point, const Polygon& polygon) noexcept;

// Whether `point`, already known to be collinear with `segment`, lies within it.
// Compares x only, or y when the segment is vertical to within kEpsilon.
bool in_segment(const Point2& point, const Segment2& segment) noexcept;

// 0: the segments do not meet. 1: they meet in one point (non-parallel crossing or
// touching, or a degenerate segment lying on the other). 2: collinear, both proper,
// and the start or end of `first` lies within `second`. Not symmetric in that case.
int segments_intersect(const Segment2& first, const Segment2& second) noexcept;

// The code of the first polygon edge (in order) that `segment` meets (1 or 2); else 3
// when both end points lie in the occupied region; else 0.
int segment_intersects_polygon(const Segment2& segment, const Polygon& polygon) noexcept;

}  // namespace brimquell
