/*
 * Builds disc and footprint bodies, checking the input before a body is filled and deriving rho,
 * the reach that weights turns in pose distances.
 */
#include "core/robot/body.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace brimquell {

Body Body::disc(double radius) {
  if (!(std::isfinite(radius) && radius > 0.0))
    throw std::invalid_argument("a disc's radius must be positive and finite");
  Body b;
  b.kind = kDisc;
  b.radius = radius;
  // A disc has no vertices, but motion models steer it as a pose and read rho.
  b.rho = radius;
  return b;
}

Body Body::footprint(std::vector<Point2> vertices) {
  if (vertices.size() < 3) throw std::invalid_argument("a footprint needs at least 3 vertices");
  double area2 = 0.0, rho = 0.0;
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    const Point2& p = vertices[i];
    const Point2& q = vertices[(i + 1) % vertices.size()];
    if (!p.allFinite()) throw std::invalid_argument("a footprint's vertices must be finite");
    // Twice the signed area: (0,0), (1,0), (0,1) sums to 1, clockwise to -1, which is reversed
    // below; a zero sum keeps its order.
    area2 += p.x() * q.y() - q.x() * p.y();
    rho = std::max(rho, p.norm());
  }
  if (area2 < 0.0) std::reverse(vertices.begin(), vertices.end());
  Body b;
  b.kind = kFootprint;
  b.vertices = std::move(vertices);
  b.rho = rho;
  return b;
}

}  // namespace brimquell
