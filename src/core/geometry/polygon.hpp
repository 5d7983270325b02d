// Polygon: a closed planar ring whose orientation makes it solid or hollow.
#pragma once

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace brimquell {

using Point2 = Eigen::Vector2d;
// An ordered (start, end) pair of points.
using Segment2 = std::pair<Point2, Point2>;
// m vertices, one per row, column-major: all x values, then all y values.
using PolygonPoints = Eigen::Matrix<double, Eigen::Dynamic, 2>;

// An axis-aligned bounding box.
struct Box {
  double min_x = 0.0, max_x = 0.0, min_y = 0.0, max_y = 0.0;

  // Grows the box to cover (x, y).
  void include(double x, double y) noexcept {
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
  }
};

// Absolute tolerance on cross products, squared lengths and distances: 2^-52.
inline constexpr double kEpsilon = 0x1p-52;

// Orientation of the ring `points` (m >= 3 rows): +1 when it turns counter-clockwise
// at its lowest (then rightmost) vertex, -1 when clockwise, 0 when the turn there is
// exactly -kEpsilon or NaN. A turn of 0 (collinear or repeated vertices) gives +1.
int polygon_orientation(const PolygonPoints& points) noexcept;

// An immutable polygon. Counter-clockwise polygons are solid (they occupy their
// interior); clockwise ones are hollow (they occupy everything outside their ring).
class Polygon {
 public:
  // Copies `points`. Throws InvalidPolygonException with kTooFewVertices when there are
  // fewer than 3 rows and kOrientationUndecided when the orientation cannot be decided.
  explicit Polygon(const PolygonPoints& points);

  const PolygonPoints& points() const noexcept { return points_; }
  int n_points() const noexcept { return n_points_; }
  int orientation() const noexcept { return orientation_; }
  bool is_solid() const noexcept { return orientation_ > 0; }
  bool is_hollow() const noexcept { return orientation_ < 0; }

  // Vertex i with wrap-around: the same vertex as Python's points[i % n].
  Point2 vertex(int i) const noexcept;

  // Bounding boxes for exact pre-tests in the predicates, meaningful only when
  // box_is_finite() (no vertex has a NaN or infinite coordinate): box() holds every
  // vertex; for large polygons, edge_boxes()[c] holds both end points of the edges
  // kEdgesPerBox * c .. kEdgesPerBox * (c + 1) - 1 (empty for small polygons).
  static constexpr int kEdgesPerBox = 16;
  bool box_is_finite() const noexcept { return box_finite_; }
  const Box& box() const noexcept { return box_; }
  const std::vector<Box>& edge_boxes() const noexcept { return edge_boxes_; }
  // The smallest |x_i - x_j| over the edges (i, j) where it exceeds kEpsilon, that is
  // over the edges that the collinear tests order by x; +infinity when there are none.
  double min_edge_dx() const noexcept { return min_edge_dx_; }

  // For large polygons with a finite box, the edges by height: the box's height cut
  // into band_count() bands of equal height, band(y) the band of height y (monotone
  // in y, clamped to the bands), and band_edges(b, end) the indices of the edges
  // whose heights reach band b, rising, ending at *end. An edge from y_i to y_j is
  // listed in every band from band(min) to band(max), so each edge that spans a
  // height y (min <= y <= max) is listed in band(y). band_count() is 0 for small
  // polygons.
  int band_count() const noexcept { return band_count_; }
  int band(double y) const noexcept {
    const double t = std::floor((y - box_.min_y) * band_inv_);
    if (!(t > 0.0)) return 0;
    if (t >= band_count_ - 1) return band_count_ - 1;
    return static_cast<int>(t);
  }
  const std::int32_t* band_edges(int b, const std::int32_t** end) const noexcept {
    *end = band_edges_.data() + band_start_[static_cast<std::size_t>(b) + 1];
    return band_edges_.data() + band_start_[static_cast<std::size_t>(b)];
  }

 private:
  PolygonPoints points_;
  int n_points_ = 0;
  int orientation_ = 0;
  bool box_finite_ = false;
  Box box_;
  std::vector<Box> edge_boxes_;
  double min_edge_dx_ = 0.0;
  int band_count_ = 0;
  double band_inv_ = 0.0;
  std::vector<std::int32_t> band_start_;  // band_count_ + 1 offsets into band_edges_
  std::vector<std::int32_t> band_edges_;
};

}  // namespace brimquell
