// Exact orientation tests for the visibility graph: the sign of a cross product of two
// difference vectors, decided in doubles when the rounding provably cannot change it
// and otherwise on an exact expansion of the products (no tolerance anywhere).
#pragma once

#include "core/geometry/polygon.hpp"

namespace brimquell {
namespace visibility {

// The sign (-1, 0, +1) of (p1 - p0) x (q1 - q0), exact for finite coordinates whose
// products neither overflow nor fall below the normal range.
int cross_sign(const Point2& p0, const Point2& p1, const Point2& q0, const Point2& q1) noexcept;

// The sign of (b - a) x (c - a): +1 when c lies left of the line from a to b.
inline int orientation(const Point2& a, const Point2& b, const Point2& c) noexcept {
  return cross_sign(a, b, a, c);
}

}  // namespace visibility
}  // namespace brimquell
