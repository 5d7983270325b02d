#include "planning/search_space.hpp"

#include <stdexcept>

#include "geometry/predicates.hpp"

brimquell::StateMatrix SearchSpace::sample_free_space(int /*n*/) const {
  return brimquell::StateMatrix::Zero(1, 1);
}

bool SearchSpace::edge_is_free(const Eigen::Ref<const brimquell::State>& /*a*/,
                               const Eigen::Ref<const brimquell::State>& /*b*/) const {
  return true;
}

double SearchSpace::edge_cost(const Eigen::Ref<const brimquell::State>& /*a*/,
                              const Eigen::Ref<const brimquell::State>& /*b*/) const {
  return 0.0;
}

namespace brimquell {
namespace {

constexpr int kMaxAttempts = 1000000;

std::mt19937& thread_engine() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return engine;
}

}  // namespace

double uniform_draw(double lo, double hi) {
  const double u = std::generate_canonical<double, 53>(thread_engine());
  return u * (hi - lo) + lo;
}

PolygonSpace::PolygonSpace(std::vector<Polygon> obstacles, std::pair<double, double> x_range,
                           std::pair<double, double> y_range)
    : SearchSpace(2), obstacles_(std::move(obstacles)), x_range_(x_range), y_range_(y_range) {}

bool PolygonSpace::point_in_obstacles(const Point2& p) const noexcept {
  for (const Polygon& obstacle : obstacles_)
    if (inside_polygon(p, obstacle)) return true;
  return false;
}

StateMatrix PolygonSpace::sample_free_space(int n) const {
  if (n < 0) throw std::invalid_argument("the number of samples must not be negative");
  StateMatrix out(n, 2);
  for (int i = 0; i < n; ++i) {
    Point2 p;
    for (int attempt = 1;; ++attempt) {
      p.x() = uniform_draw(x_range_.first, x_range_.second);
      p.y() = uniform_draw(y_range_.first, y_range_.second);
      if (!point_in_obstacles(p) || attempt >= kMaxAttempts) break;
    }
    out(i, 0) = p.x();
    out(i, 1) = p.y();
  }
  return out;
}

bool PolygonSpace::edge_is_free(const Eigen::Ref<const State>& a,
                                const Eigen::Ref<const State>& b) const {
  const Segment2 segment(Point2(a[0], a[1]), Point2(b[0], b[1]));
  for (const Polygon& obstacle : obstacles_)
    if (segment_intersects_polygon(segment, obstacle) > 0) return false;
  return true;
}

double PolygonSpace::edge_cost(const Eigen::Ref<const State>& a,
                               const Eigen::Ref<const State>& b) const {
  double sum = 0.0;
  for (Eigen::Index i = 0; i < a.size(); ++i) {
    const double d = b[i] - a[i];
    sum += d * d;
  }
  return sum;
}

}  // namespace brimquell
