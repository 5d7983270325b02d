// Exact orientation tests for the visibility graph: the sign of a cross product of two
// difference vectors, decided in doubles when the rounding provably cannot change it
// and otherwise on an exact expansion of the products (no tolerance anywhere).
#pragma once

#include <cmath>

#include "core/geometry/polygon.hpp"

namespace brimquell {
namespace visibility {

// The sign of (p1 - p0) x (q1 - q0) on an exact expansion (the slow path of cross_sign).
int cross_sign_exact(const Point2& p0, const Point2& p1, const Point2& q0,
                     const Point2& q1) noexcept;

// The sign (-1, 0, +1) of (p1 - p0) x (q1 - q0), exact for finite coordinates whose
// products neither overflow nor fall below the normal range.
inline int cross_sign(const Point2& p0, const Point2& p1, const Point2& q0,
                      const Point2& q1) noexcept {
  const double ux = p1.x() - p0.x(), uy = p1.y() - p0.y();
  const double vx = q1.x() - q0.x(), vy = q1.y() - q0.y();
  const double l = ux * vy, r = uy * vx;
  const double det = l - r;
  // Each difference and product rounds once (relative 2^-53 each), so |det - exact|
  // stays below 3.01 * 2^-53 * (|l| + |r|) while nothing underflows; 2^-50 is safe.
  const double bound = 0x1p-50 * (std::fabs(l) + std::fabs(r));
  if (std::fabs(det) > bound && bound > 0x1p-960) return det > 0.0 ? 1 : -1;
  // A difference of two doubles is zero only when they are equal, so a zero factor is
  // exact: then both exact products vanish (common on axis-aligned maps).
  if ((ux == 0.0 || vy == 0.0) && (uy == 0.0 || vx == 0.0)) return 0;
  return cross_sign_exact(p0, p1, q0, q1);
}

// The sign of (b - a) x (c - a): +1 when c lies left of the line from a to b.
inline int orientation(const Point2& a, const Point2& b, const Point2& c) noexcept {
  return cross_sign(a, b, a, c);
}

}  // namespace visibility
}  // namespace brimquell
