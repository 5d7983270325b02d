#include "core/geometry/polygon.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brimquell {
namespace {

// Bounding box of the vertices first .. last (inclusive), where index n stands for
// vertex 0 again, so that a run of edges ending with the closing edge is covered.
Box box_of(const PolygonPoints& points, int first, int last) {
  const auto n = static_cast<int>(points.rows());
  Box b{points(first, 0), points(first, 0), points(first, 1), points(first, 1)};
  for (int i = first + 1; i <= last; ++i) {
    const int v = i == n ? 0 : i;
    b.include(points(v, 0), points(v, 1));
  }
  return b;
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
  if (n_points_ < 3) throw InvalidPolygonException(kTooFewVertices);
  orientation_ = polygon_orientation(points);
  if (orientation_ == 0) throw InvalidPolygonException(kOrientationUndecided);
  points_ = points;

  box_finite_ = points_.allFinite();
  if (!box_finite_) return;
  box_ = box_of(points_, 0, n_points_ - 1);
  min_edge_dx_ = std::numeric_limits<double>::infinity();
  for (int i = 0; i < n_points_; ++i) {
    const double dx = std::fabs(points_(i, 0) - points_(i + 1 == n_points_ ? 0 : i + 1, 0));
    if (dx > kEpsilon && dx < min_edge_dx_) min_edge_dx_ = dx;
  }
  if (n_points_ > 2 * kEdgesPerBox) {
    // Edge i runs from vertex i to vertex i + 1, the last one back to vertex 0.
    for (int first = 0; first < n_points_; first += kEdgesPerBox)
      edge_boxes_.push_back(box_of(points_, first, std::min(first + kEdgesPerBox, n_points_)));
    const double height = box_.max_y - box_.min_y;
    const int bands = n_points_ / 4;
    if (height > 0.0 && std::isfinite(bands / height)) {
      band_count_ = bands;
      band_inv_ = bands / height;
      std::vector<std::int32_t> counts(static_cast<std::size_t>(bands) + 1, 0);
      const auto each_listing = [&](auto&& list) {
        for (int i = 0; i < n_points_; ++i) {
          const int j = i + 1 == n_points_ ? 0 : i + 1;
          const double lo = std::min(points_(i, 1), points_(j, 1));
          const double hi = std::max(points_(i, 1), points_(j, 1));
          for (int b = band(lo); b <= band(hi); ++b) list(b, i);
        }
      };
      each_listing([&](int b, int) { ++counts[static_cast<std::size_t>(b) + 1]; });
      for (std::size_t b = 1; b < counts.size(); ++b) counts[b] += counts[b - 1];
      band_start_ = counts;
      band_edges_.resize(static_cast<std::size_t>(counts.back()));
      each_listing([&](int b, int i) {
        band_edges_[static_cast<std::size_t>(counts[static_cast<std::size_t>(b)]++)] = i;
      });
    }
  }
}

Point2 Polygon::vertex(int i) const noexcept {
  const int r = (n_points_ + (i % n_points_)) % n_points_;
  return Point2(points_(r, 0), points_(r, 1));
}

}  // namespace brimquell
