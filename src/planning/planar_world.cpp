/*
 * Answers free-or-blocked queries over packed coordinate arrays by running the class's
 * single-point and single-segment tests on each entry, and separately decides whether a closed
 * ring of points is simple. The constructor rejects non-finite or reversed bounds, so the queries
 * can compare against them directly.
 */
#include "planning/planar_world.hpp"

#include <cmath>
#include <stdexcept>

#include "geometry/predicates.hpp"

namespace brimquell {

PlanarWorld::PlanarWorld(std::vector<Polygon> obstacles, const Box& bounds)
    : obstacles_(std::move(obstacles)), bounds_(bounds) {
  // Equal limits pass, so a world of zero width or height is accepted.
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
    // Four doubles per segment: segment 2 starts at abxy[8].
    const double* s = abxy + 4 * i;
    out[i] = segment_free(Point2(s[0], s[1]), Point2(s[2], s[3]));
  }
}

bool ring_is_simple(const PolygonPoints& points) {
  const Eigen::Index m = points.rows();
  if (m < 3) return false;
  const auto edge = [&](Eigen::Index i) {
    const Eigen::Index j = (i + 1) % m;
    return Segment2(Point2(points(i, 0), points(i, 1)), Point2(points(j, 0), points(j, 1)));
  };
  for (Eigen::Index i = 0; i < m; ++i) {
    const Segment2 a = edge(i);
    // A near-zero edge has no usable direction for the fold test below.
    if ((a.second - a.first).squaredNorm() < kEpsilon) return false;
    for (Eigen::Index j = i + 1; j < m; ++j) {
      const Segment2 b = edge(j);
      // The last edge closes onto the first: with m = 5, edge 0 neighbours edges 1 and 4.
      const bool adjacent = j == i + 1 || (i == 0 && j == m - 1);
      const int code = segments_intersect(a, b);
      if (!adjacent) {
        if (code != kNoContact) return false;
        continue;
      }
      // Adjacent edges share a vertex. Collinear ones (code 2 from either side) may
      // continue straight on but must not fold back onto each other.
      if ((code == kCollinearOverlap || segments_intersect(b, a) == kCollinearOverlap) &&
          (a.second - a.first).dot(b.second - b.first) < 0)
        return false;
    }
  }
  return true;
}

}  // namespace brimquell
