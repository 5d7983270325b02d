// Search spaces: where free states can be drawn, whether a straight edge is free, and
// what it costs. SearchSpace is the interface and a do-nothing base; PolygonSpace is
// the plane limited to a rectangle, with polygon obstacles.
#pragma once

#include <Eigen/Core>
#include <random>
#include <utility>
#include <vector>

#include "core/geometry/polygon.hpp"
#include "core/geometry/predicates.hpp"
#include "core/spatial/kd_tree.hpp"
#include "core/world/obstacle_set.hpp"

// SearchSpace lives in the global namespace on purpose: Python signatures registered
// before its class (build_prm's) print an unregistered class under its C++ name, which
// must read plainly "SearchSpace".
class SearchSpace {
 public:
  SearchSpace() noexcept = default;
  virtual ~SearchSpace() = default;

  // n free states, one per row. The base returns a single 1 x 1 zero sample.
  virtual brimquell::StateMatrix sample_free_space(int n) const;
  // Whether the straight edge from a to b is free. The base says always.
  virtual bool edge_is_free(const Eigen::Ref<const brimquell::State>& a,
                            const Eigen::Ref<const brimquell::State>& b) const;
  // The cost of the edge from a to b. The base says 0.0.
  virtual double edge_cost(const Eigen::Ref<const brimquell::State>& a,
                           const Eigen::Ref<const brimquell::State>& b) const;

  // Number of coordinates of the states this space produces (0 for the base).
  int state_dim = 0;

 protected:
  explicit SearchSpace(int dim) noexcept : state_dim(dim) {}
};

namespace brimquell {

// A uniform double in [lo, hi) (or (hi, lo] when lo > hi; lo when equal) from this
// thread's Mersenne Twister, which is seeded from std::random_device on the thread's
// first draw, and again on the first draw in a child process after fork(), so that
// no two processes share a stream. Each draw takes two 32-bit outputs.
double uniform_draw(double lo, double hi);

class PolygonSpace : public SearchSpace {
 public:
  // Keeps copies of `obstacles`; the ranges bound x and y of samples (lo first, unchecked).
  PolygonSpace(std::vector<Polygon> obstacles, std::pair<double, double> x_range,
               std::pair<double, double> y_range);

  // n samples (x, y), each drawn by rejection: up to 1,000,000 attempts per row, each
  // drawing x then y. Throws std::invalid_argument for negative n, and
  // std::runtime_error when all attempts of a row land in obstacles (nothing is
  // returned). Runs the thread's interruption check (interruption.hpp) every few
  // thousand attempts; whatever it throws passes through.
  StateMatrix sample_free_space(int n) const override;
  // False when segment_intersects_polygon is non-zero for some obstacle (first two
  // coordinates of each state). True with no obstacles.
  bool edge_is_free(const Eigen::Ref<const State>& a,
                    const Eigen::Ref<const State>& b) const override;
  // Squared Euclidean distance over a's coordinates; no square root is taken.
  double edge_cost(const Eigen::Ref<const State>& a,
                   const Eigen::Ref<const State>& b) const override;

  // Whether some obstacle occupies p (inside_polygon honours solid and hollow).
  bool point_in_obstacles(const Point2& p) const noexcept { return obstacles_.contains(p); }

 private:
  ObstacleSet obstacles_;
  std::pair<double, double> x_range_;
  std::pair<double, double> y_range_;
};

}  // namespace brimquell
