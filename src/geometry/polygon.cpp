#include "geometry/polygon.hpp"

#include <cmath>

namespace brimquell {

int polygon_orientation(const PolygonPoints& points) noexcept {
  const Eigen::Index n = points.rows();
  // Pivot: the lowest vertex, the rightmost among equally low ones, the last among
  // exact duplicates. Its turn decides the orientation of a simple ring.
  Eigen::Index e = 0;
  double x_best = points(0, 0);
  double y_best = points(0, 1);
  for (Eigen::Index i = 0; i < n; ++i) {
    const double x = points(i, 0);
    const double y = points(i, 1);
    if (y > y_best || (y == y_best && x_best > x)) continue;
    e = i;
    x_best = x;
    y_best = y;
  }
  const Eigen::Index p = (e == 0) ? n - 1 : e - 1;
  const Eigen::Index s = (e == n - 1) ? 0 : e + 1;
  const double xp = points(p, 0), yp = points(p, 1);
  const double t = (points(e, 0) - xp) * (points(s, 1) - yp) -
                   (points(s, 0) - xp) * (points(e, 1) - yp);
  if (t < -kEpsilon) return -1;
  if (t > -kEpsilon) return 1;
  return 0;  // exactly -kEpsilon, or NaN
}

Polygon::Polygon(const PolygonPoints& points) {
  n_points_ = static_cast<int>(points.rows());
  if (n_points_ < 3) throw 1;
  orientation_ = polygon_orientation(points);
  if (orientation_ == 0) throw 2;
  points_ = points;

  box_finite_ = points_.allFinite();
  if (box_finite_) {
    min_x_ = points_.col(0).minCoeff();
    max_x_ = points_.col(0).maxCoeff();
    min_y_ = points_.col(1).minCoeff();
    max_y_ = points_.col(1).maxCoeff();
  }
}

Point2 Polygon::vertex(int i) const noexcept {
  const int r = (n_points_ + (i % n_points_)) % n_points_;
  return Point2(points_(r, 0), points_(r, 1));
}

}  // namespace brimquell
