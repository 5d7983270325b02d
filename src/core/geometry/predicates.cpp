#include "core/geometry/predicates.hpp"

#include <algorithm>
#include <cmath>

namespace brimquell {
namespace {

inline bool in_range(double c, double p, double d) noexcept {
  return (c <= p && p <= d) || (c >= p && p >= d);
}

// in_segment on raw coordinates: point p against segment (c, d).
inline bool in_segment_raw(double px, double py, double cx, double cy, double dx,
                           double dy) noexcept {
  if (std::fabs(cx - dx) > kEpsilon) return in_range(cx, px, dx);
  return in_range(cy, py, dy);
}

// segments_intersect on raw coordinates: (a, b) against (c, d).
inline int segments_intersect_raw(double ax, double ay, double bx, double by, double cx, double cy,
                                  double dx, double dy) noexcept {
  const double ux = bx - ax, uy = by - ay;
  const double vx = dx - cx, vy = dy - cy;
  const double wx = ax - cx, wy = ay - cy;
  const double den = ux * vy - uy * vx;
  const double perp_uw = ux * wy - uy * wx;
  const double perp_vw = vx * wy - vy * wx;
  if (std::fabs(den) < kEpsilon) {
    if (std::fabs(perp_uw) > kEpsilon || std::fabs(perp_vw) > kEpsilon) return kNoContact;
    const double du = ux * ux + uy * uy;
    const double dv = vx * vx + vy * vy;
    if (du < kEpsilon) {
      if (dv < kEpsilon && wx * wx + wy * wy >= kEpsilon) return kNoContact;
      return in_segment_raw(ax, ay, cx, cy, dx, dy) ? kMeetInPoint : kNoContact;
    }
    if (dv < kEpsilon) return in_segment_raw(cx, cy, ax, ay, bx, by) ? kMeetInPoint : kNoContact;
    return (in_segment_raw(ax, ay, cx, cy, dx, dy) || in_segment_raw(bx, by, cx, cy, dx, dy))
               ? kCollinearOverlap
               : kNoContact;
  }
  const double s = perp_uw / den;
  const double t = perp_vw / den;
  return (0.0 <= s && s <= 1.0 && 0.0 <= t && t <= 1.0) ? kMeetInPoint : kNoContact;
}

// True when every point of `box` lies so far on one side of the line through the
// segment (a, b) that segments_intersect provably gives 0 against every edge whose end
// points lie in the box.
//
// sigma(P) = ux*(Py - ay) - uy*(Px - ax) is affine in P, so over the bounding box it
// takes its smallest magnitude at a corner; when the four corners agree in sign, every
// vertex does too. For an edge (C, D) the full test computes perp(u, A - C) = -sigma(C)
// and den = sigma(D) - sigma(C), each within 2^-50 * U * W of the exact value
// (U = |ux| + |uy|, W bounds |A - P| over the box in the 1-norm sense used below).
// With |sigma| >= eps + 2^-47 * U * W at every vertex: in the parallel branch
// |perp(u, A - C)| > eps, which returns 0; otherwise perp(u, A - C) / den is either
// negative (never rounded up to -0.0, since the margin keeps the quotient normal) or
// greater than 1 + 2^-53, which rounds above 1. Either way the result is 0. NaN or
// overflow anywhere makes a comparison fail, and the full test runs instead.
inline bool line_clears_box(double ax, double ay, double bx, double by, const Box& box) noexcept {
  const double ux = bx - ax, uy = by - ay;
  const double x0 = box.min_x - ax, x1 = box.max_x - ax;
  const double y0 = box.min_y - ay, y1 = box.max_y - ay;
  const double U = std::fabs(ux) + std::fabs(uy);
  const double W = std::max(std::fabs(x0), std::fabs(x1)) + std::max(std::fabs(y0), std::fabs(y1));
  const double need = kEpsilon + 0x1p-47 * (U * W);
  const double s00 = ux * y0 - uy * x0;
  const double s01 = ux * y1 - uy * x0;
  const double s10 = ux * y0 - uy * x1;
  const double s11 = ux * y1 - uy * x1;
  if (s00 > need && s01 > need && s10 > need && s11 > need) return true;
  if (s00 < -need && s01 < -need && s10 < -need && s11 < -need) return true;
  return false;
}

// True when the segment (a, b) and the polygon's box lie so far apart that every edge
// test of segment_intersects_polygon provably gives kNoContact and both end points
// provably get the answer of a point outside the box from inside_polygon, so that the
// full test returns kNoContact for a solid polygon and kInsideRegion for a hollow one.
// The caller has checked that the polygon's box is finite. The margin is proved in
// docs/obstacle_grid.md (the general case): 10 UVW covers the non-parallel branch,
// the 2^-22 and 2^-49 terms the parallel branch and inside_polygon; any NaN or
// overflow fails a comparison and leaves the full test to run.
inline bool far_from_box(double ax, double ay, double bx, double by,
                         const Polygon& polygon) noexcept {
  if (!(std::isfinite(ax) && std::isfinite(ay) && std::isfinite(bx) && std::isfinite(by)))
    return false;
  const Box& p = polygon.box();
  const double gap_x = std::max(p.min_x - std::max(ax, bx), std::min(ax, bx) - p.max_x);
  const double gap_y = std::max(p.min_y - std::max(ay, by), std::min(ay, by) - p.max_y);
  if (!(gap_x > 0x1p-22 || gap_y > 0x1p-22)) return false;
  const double ux = bx - ax, uy = by - ay;
  const double U = std::max(std::fabs(ux), std::fabs(uy));
  const double V = std::max(p.max_x - p.min_x, p.max_y - p.min_y);
  const double W = std::max(std::max(std::fabs(ax - p.min_x), std::fabs(ax - p.max_x)),
                            std::max(std::fabs(ay - p.min_y), std::fabs(ay - p.max_y)));
  const double products = U * V + V * W + U * W;
  const double margin = 10.0 * (U * V * W) + 0x1p-22 * (1.0 + U + V + W + products);
  if (gap_x > margin) return true;
  double h = polygon.min_edge_dx();
  if (std::fabs(ux) > kEpsilon && std::fabs(ux) < h) h = std::fabs(ux);
  return gap_y > margin + 0x1p-49 * (1.0 + products) / h;
}

}  // namespace

// far_from_box for the polygons of a set at once; with `transversal`, the smaller
// margin of a segment that meets no edge of the set nearly parallel. Both margins are
// sums and products of the non-negative U, V and W (and 1), so they grow with each of
// them, and rounding, being monotone, keeps that order: with V at most max_side and W
// at most the same expression over the hull's corners, the margin computed here is at
// least the one each polygon needs. The term for gaps along y falls as h grows, and h
// here is at most the polygon's h. See docs/obstacle_grid.md.
FarMargins far_margins(const Segment2& segment, const PolygonSetBounds& bounds,
                       bool transversal) noexcept {
  const double ax = segment.first.x(), ay = segment.first.y();
  const double bx = segment.second.x(), by = segment.second.y();
  const Box& p = bounds.hull;
  const double ux = bx - ax, uy = by - ay;
  const double U = std::max(std::fabs(ux), std::fabs(uy));
  const double V = bounds.max_side;
  const double W = std::max(std::max(std::fabs(ax - p.min_x), std::fabs(ax - p.max_x)),
                            std::max(std::fabs(ay - p.min_y), std::fabs(ay - p.max_y)));
  const double products = U * V + V * W + U * W;
  const double parallel = 0x1p-22 * (1.0 + U + V + W + products);
  // The non-parallel branch: 10 UVW in general, 2^-27 (U + V + W) when every edge the
  // segment could test in that branch crosses its direction at 2^-21 rad or more.
  const double crossing = transversal ? 0x1p-27 * (U + V + W) : 10.0 * (U * V * W);
  const double margin = crossing + parallel;
  double h = bounds.min_edge_dx;
  if (std::fabs(ux) > kEpsilon && std::fabs(ux) < h) h = std::fabs(ux);
  return FarMargins{margin, margin + 0x1p-49 * (1.0 + products) / h};
}

double direction_key(double x, double y) noexcept {
  if (x < 0.0 || (x == 0.0 && y < 0.0)) {
    x = -x;
    y = -y;
  }
  return y / (x + std::fabs(y));
}

bool inside_polygon(const Point2& point, const Polygon& polygon) noexcept {
  const double px = point.x(), py = point.y();
  const bool solid = polygon.orientation() > 0;
  // A crossing needs y_i <= py < y_j or y_j <= py < y_i, so a point outside
  // [min_y, max_y) has winding number 0 exactly; the comparisons are exact.
  if (polygon.box_is_finite() && !(py >= polygon.box().min_y && py < polygon.box().max_y))
    return !solid;

  const auto& pts = polygon.points();
  const double* xs = pts.data();
  const double* ys = pts.data() + pts.rows();
  const Eigen::Index n = pts.rows();
  int w = 0;
  const auto cross = [&](Eigen::Index i) {
    const Eigen::Index j = (i + 1 == n) ? 0 : i + 1;
    const double xi = xs[i], yi = ys[i], xj = xs[j], yj = ys[j];
    const double left = (xj - xi) * (py - yi) - (px - xi) * (yj - yi);
    if (yi <= py) {
      if (yj > py && left > 0.0) ++w;
    } else if (yj <= py && left <= 0.0) {
      --w;
    }
  };
  if (polygon.band_count() > 0) {
    // Only an edge that spans py can count, and each one that does is listed in
    // py's band: the same sum over fewer edges (py lies in the box, checked above).
    const std::int32_t* end = nullptr;
    for (const std::int32_t* e = polygon.band_edges(polygon.band(py), &end); e != end; ++e)
      cross(*e);
  } else {
    for (Eigen::Index i = 0; i < n; ++i) cross(i);
  }
  return solid ? (w != 0) : (w == 0);
}

int segments_intersect(const Segment2& first, const Segment2& second) noexcept {
  return segments_intersect_raw(first.first.x(), first.first.y(), first.second.x(),
                                first.second.y(), second.first.x(), second.first.y(),
                                second.second.x(), second.second.y());
}

int segment_intersects_polygon(const Segment2& segment, const Polygon& polygon) noexcept {
  const double ax = segment.first.x(), ay = segment.first.y();
  const double bx = segment.second.x(), by = segment.second.y();
  if (polygon.box_is_finite() && far_from_box(ax, ay, bx, by, polygon))
    return polygon.is_solid() ? kNoContact : kInsideRegion;
  if (!(polygon.box_is_finite() && line_clears_box(ax, ay, bx, by, polygon.box()))) {
    const auto& pts = polygon.points();
    const double* xs = pts.data();
    const double* ys = pts.data() + pts.rows();
    const auto n = static_cast<int>(pts.rows());
    const auto& boxes = polygon.edge_boxes();
    // Edges go in order, a chunk at a time; a chunk is skipped only when every one of
    // its edges provably gives 0, so the first edge that meets the segment is unchanged.
    for (int first = 0; first < n; first += Polygon::kEdgesPerBox) {
      const int end = std::min(first + Polygon::kEdgesPerBox, n);
      if (!boxes.empty() && line_clears_box(ax, ay, bx, by, boxes[first / Polygon::kEdgesPerBox]))
        continue;
      for (int i = first; i < end; ++i) {
        const int j = (i + 1 == n) ? 0 : i + 1;
        const int r = segments_intersect_raw(ax, ay, bx, by, xs[i], ys[i], xs[j], ys[j]);
        if (r != kNoContact) return r;
      }
    }
  }
  if (inside_polygon(segment.first, polygon) && inside_polygon(segment.second, polygon))
    return kInsideRegion;
  return kNoContact;
}

}  // namespace brimquell
