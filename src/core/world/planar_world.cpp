#include "core/world/planar_world.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/geometry/predicates.hpp"

namespace brimquell {

PlanarWorld::PlanarWorld(std::vector<Polygon> obstacles, const Box& bounds)
    : obstacles_(std::move(obstacles)), bounds_(bounds) {
  if (!std::isfinite(bounds.min_x) || !std::isfinite(bounds.max_x) ||
      !std::isfinite(bounds.min_y) || !std::isfinite(bounds.max_y) ||
      !(bounds.min_x <= bounds.max_x) || !(bounds.min_y <= bounds.max_y))
    throw std::invalid_argument("bounds must be finite with min <= max");
}

void PlanarWorld::points_free(const double* xy, std::size_t n, bool* out) const noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = point_free(Point2(xy[2 * i], xy[2 * i + 1]));
}

void PlanarWorld::segments_free(const double* abxy, std::size_t n, bool* out) const noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const double* s = abxy + 4 * i;
    out[i] = segment_free(Point2(s[0], s[1]), Point2(s[2], s[3]));
  }
}

namespace {

struct EdgeBox {
  double lo_x, hi_x, lo_y, hi_y;
  Eigen::Index edge;
};

// The pair test of ring_is_simple for edges i < j: whether they leave the ring simple.
bool pair_keeps_simple(const Segment2& a, const Segment2& b, bool adjacent) {
  const int code = segments_intersect(a, b);
  if (!adjacent) return code == kNoContact;
  // Adjacent edges share a vertex. Collinear ones (code 2 from either side) may
  // continue straight on but must not fold back onto each other.
  return !((code == kCollinearOverlap || segments_intersect(b, a) == kCollinearOverlap) &&
           (a.second - a.first).dot(b.second - b.first) < 0);
}

}  // namespace

bool ring_is_simple(const PolygonPoints& points) {
  const Eigen::Index m = points.rows();
  if (m < 3) return false;
  const auto edge = [&](Eigen::Index i) {
    const Eigen::Index j = (i + 1) % m;
    return Segment2(Point2(points(i, 0), points(i, 1)), Point2(points(j, 0), points(j, 1)));
  };
  double extent = 0.0;
  for (Eigen::Index i = 0; i < m; ++i) {
    const Segment2 e = edge(i);
    if (!((e.second - e.first).squaredNorm() >= kEpsilon)) return false;
    extent = std::max(
        {extent, std::fabs(e.second.x() - e.first.x()), std::fabs(e.second.y() - e.first.y())});
  }
  // Two edges can meet in segments_intersect only where they come within the
  // tolerance's reach of each other: for proper edges (|v| >= 2^-26) a perpendicular
  // gap of at most kEpsilon / |v| <= 2^-26 in the parallel case, rounding elsewhere.
  // Boxes widened by this margin, far above both, hold every pair that can meet.
  const double margin = 0x1p-20 * std::max(1.0, extent);
  std::vector<EdgeBox> boxes(static_cast<std::size_t>(m));
  for (Eigen::Index i = 0; i < m; ++i) {
    const Segment2 e = edge(i);
    boxes[static_cast<std::size_t>(i)] = {std::min(e.first.x(), e.second.x()) - margin,
                                          std::max(e.first.x(), e.second.x()) + margin,
                                          std::min(e.first.y(), e.second.y()) - margin,
                                          std::max(e.first.y(), e.second.y()) + margin, i};
  }
  std::sort(boxes.begin(), boxes.end(), [](const EdgeBox& a, const EdgeBox& b) {
    return a.lo_x < b.lo_x || (a.lo_x == b.lo_x && a.edge < b.edge);
  });
  // Sweep in x: each edge is tested against the earlier ones whose x-range still
  // reaches it and whose y-range overlaps its own.
  std::vector<const EdgeBox*> active;
  for (const EdgeBox& box : boxes) {
    std::size_t kept = 0;
    for (const EdgeBox* other : active) {
      if (other->hi_x < box.lo_x) continue;  // ended before this one starts: drop it
      active[kept++] = other;
      if (other->hi_y < box.lo_y || box.hi_y < other->lo_y) continue;
      const Eigen::Index i = std::min(box.edge, other->edge);
      const Eigen::Index j = std::max(box.edge, other->edge);
      const bool adjacent = j == i + 1 || (i == 0 && j == m - 1);
      if (!pair_keeps_simple(edge(i), edge(j), adjacent)) return false;
    }
    active.resize(kept);
    active.push_back(&box);
  }
  return true;
}

int check_ring(const PolygonPoints& points) {
  const Eigen::Index m = points.rows();
  if (m < 3 || !points.allFinite()) return kRingNotSimple;
  const double min_x = points.col(0).minCoeff(), max_x = points.col(0).maxCoeff();
  const double min_y = points.col(1).minCoeff(), max_y = points.col(1).maxCoeff();
  const double extent = std::max(max_x - min_x, max_y - min_y);
  if (!(extent > 0.0)) return kRingNotSimple;
  if (!std::isfinite(extent * extent)) return kRingTooLarge;
  // Relative to the ring: moved to its lower corner (one rounding per coordinate,
  // as the core's own differences round) and, when smaller, scaled up exactly to an
  // extent in [0.5, 1), so that the tolerance is relative to its size. A larger ring
  // keeps its size: there the core's absolute tolerance is the finer one.
  int exponent = 0;
  std::frexp(extent, &exponent);
  exponent = std::min(exponent, 0);
  PolygonPoints relative(m, 2);
  for (Eigen::Index i = 0; i < m; ++i) {
    relative(i, 0) = std::ldexp(points(i, 0) - min_x, -exponent);
    relative(i, 1) = std::ldexp(points(i, 1) - min_y, -exponent);
  }
  if (!ring_is_simple(relative)) return kRingNotSimple;
  // As given, every edge must stay a segment for the core's predicates, which take one
  // whose squared length is below the tolerance for a point.
  for (Eigen::Index i = 0; i < m; ++i) {
    const Eigen::Index j = (i + 1) % m;
    const double dx = points(j, 0) - points(i, 0), dy = points(j, 1) - points(i, 1);
    if (!(dx * dx + dy * dy >= kEpsilon)) return kRingTooSmall;
  }
  return kRingSimple;
}

}  // namespace brimquell
