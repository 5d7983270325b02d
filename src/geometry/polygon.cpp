#include "geometry/polygon.hpp"

#include <algorithm>
#include <cmath>

namespace brimquell {
namespace {

// Bounding box of the finite vertices begin .. end - 1.
Box box_of(const PolygonPoints& points, int begin, int end) {
  const auto rows = points.middleRows(begin, end - begin);
  return Box{rows.col(0).minCoeff(), rows.col(0).maxCoeff(), rows.col(1).minCoeff(),
             rows.col(1).maxCoeff()};
}

}  // namespace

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
  const double t =
      (points(e, 0) - xp) * (points(s, 1) - yp) - (points(s, 0) - xp) * (points(e, 1) - yp);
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
  if (!box_finite_) return;
  box_ = box_of(points_, 0, n_points_);
  if (n_points_ > 2 * kEdgesPerBox) {
    // Edge i runs from vertex i to vertex i + 1 (the last one back to vertex 0).
    for (int first = 0; first < n_points_; first += kEdgesPerBox) {
      const int last_vertex = first + kEdgesPerBox;  // end point of the chunk's last edge
      Box b = box_of(points_, first, std::min(last_vertex, n_points_ - 1) + 1);
      if (last_vertex >= n_points_) {
        const Box wrap = box_of(points_, 0, 1);
        b.min_x = std::min(b.min_x, wrap.min_x);
        b.max_x = std::max(b.max_x, wrap.max_x);
        b.min_y = std::min(b.min_y, wrap.min_y);
        b.max_y = std::max(b.max_y, wrap.max_y);
      }
      edge_boxes_.push_back(b);
    }
  }
}

Point2 Polygon::vertex(int i) const noexcept {
  const int r = (n_points_ + (i % n_points_)) % n_points_;
  return Point2(points_(r, 0), points_(r, 1));
}

}  // namespace brimquell
