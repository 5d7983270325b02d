// Body: the shape of a robot in its own frame. A point (no body), a disc of a radius
// about its centre, or a footprint (a simple polygon, stored counter-clockwise) that
// turns about the frame's origin. Configurations are (x, y) for the first two and
// poses (x, y, theta) with theta in [-pi, pi) for a footprint.
#pragma once

#include <vector>

#include "core/geometry/polygon.hpp"

namespace brimquell {

struct Body {
  enum Kind : int { kPoint = 0, kDisc = 1, kFootprint = 2 };

  Kind kind = kPoint;
  double radius = 0.0;           // a disc's radius
  std::vector<Point2> vertices;  // a footprint's vertices, counter-clockwise
  double rho = 0.0;              // largest distance of a vertex from the origin

  // The number of values in a configuration.
  int dim() const noexcept { return kind == kFootprint ? 3 : 2; }

  static Body point() { return Body{}; }
  // Throws std::invalid_argument for a radius that is not positive and finite.
  static Body disc(double radius);
  // Throws std::invalid_argument for fewer than 3 vertices or non-finite ones; the
  // ring is taken as given otherwise (the package checks that it is simple) and
  // stored counter-clockwise.
  static Body footprint(std::vector<Point2> vertices);
};

}  // namespace brimquell
