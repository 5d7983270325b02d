#include "geometry/predicates.hpp"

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
    if (std::fabs(perp_uw) > kEpsilon || std::fabs(perp_vw) > kEpsilon) return 0;
    const double du = ux * ux + uy * uy;
    const double dv = vx * vx + vy * vy;
    if (du < kEpsilon) {
      if (dv < kEpsilon && wx * wx + wy * wy >= kEpsilon) return 0;
      return in_segment_raw(ax, ay, cx, cy, dx, dy) ? 1 : 0;
    }
    if (dv < kEpsilon) return in_segment_raw(cx, cy, ax, ay, bx, by) ? 1 : 0;
    return (in_segment_raw(ax, ay, cx, cy, dx, dy) || in_segment_raw(bx, by, cx, cy, dx, dy)) ? 2
                                                                                              : 0;
  }
  const double s = perp_uw / den;
  const double t = perp_vw / den;
  return (0.0 <= s && s <= 1.0 && 0.0 <= t && t <= 1.0) ? 1 : 0;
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

}  // namespace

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
  for (Eigen::Index i = 0; i < n; ++i) {
    const Eigen::Index j = (i + 1 == n) ? 0 : i + 1;
    const double xi = xs[i], yi = ys[i], xj = xs[j], yj = ys[j];
    const double left = (xj - xi) * (py - yi) - (px - xi) * (yj - yi);
    if (yi <= py) {
      if (yj > py && left > 0.0) ++w;
    } else if (yj <= py && left <= 0.0) {
      --w;
    }
  }
  return solid ? (w != 0) : (w == 0);
}

bool in_segment(const Point2& point, const Segment2& segment) noexcept {
  return in_segment_raw(point.x(), point.y(), segment.first.x(), segment.first.y(),
                        segment.second.x(), segment.second.y());
}

int segments_intersect(const Segment2& first, const Segment2& second) noexcept {
  return segments_intersect_raw(first.first.x(), first.first.y(), first.second.x(),
                                first.second.y(), second.first.x(), second.first.y(),
                                second.second.x(), second.second.y());
}

int segment_intersects_polygon(const Segment2& segment, const Polygon& polygon) noexcept {
  const double ax = segment.first.x(), ay = segment.first.y();
  const double bx = segment.second.x(), by = segment.second.y();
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
        if (r > 0) return r;
      }
    }
  }
  if (inside_polygon(segment.first, polygon) && inside_polygon(segment.second, polygon)) return 3;
  return 0;
}

}  // namespace brimquell
