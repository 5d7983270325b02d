#include "core/planning/search_space.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/geometry/predicates.hpp"
#include "core/limits.hpp"
#include "core/planning/interruption.hpp"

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

// Counts the fork() calls that led to this process. A child process starts with copies
// of its parent's engines; the count tells each engine that it is such a copy, so that
// it draws a fresh seed instead of repeating the parent's (and its siblings') stream.
std::atomic<unsigned> fork_generation{0};

void on_fork_child() noexcept { fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct ThreadEngine {
  std::mt19937 engine;
  unsigned generation;
};

ThreadEngine make_thread_engine() {
  static const bool watching_forks = pthread_atfork(nullptr, nullptr, &on_fork_child) == 0;
  (void)watching_forks;
  const unsigned generation = fork_generation.load(std::memory_order_relaxed);
  return ThreadEngine{std::mt19937{std::random_device{}()}, generation};
}

std::mt19937& thread_engine() {
  thread_local ThreadEngine state = make_thread_engine();
  const unsigned generation = fork_generation.load(std::memory_order_relaxed);
  if (state.generation != generation) {
    state.engine.seed(std::random_device{}());
    state.generation = generation;
  }
  return state.engine;
}

}  // namespace

double uniform_draw(double lo, double hi) {
  const double u = std::generate_canonical<double, 53>(thread_engine());
  return u * (hi - lo) + lo;
}

PolygonSpace::PolygonSpace(std::vector<Polygon> obstacles, std::pair<double, double> x_range,
                           std::pair<double, double> y_range)
    : SearchSpace(2), obstacles_(std::move(obstacles)), x_range_(x_range), y_range_(y_range) {}

StateMatrix PolygonSpace::sample_free_space(int n) const {
  if (n < 0) throw std::invalid_argument("the number of samples must not be negative");
  StateMatrix out(n, 2);
  int until_poll = kDrawsPerPoll;
  for (int i = 0; i < n; ++i) {
    Point2 p;
    for (int attempt = 1;; ++attempt) {
      if (--until_poll == 0) {
        until_poll = kDrawsPerPoll;
        poll_interruption();
      }
      p.x() = uniform_draw(x_range_.first, x_range_.second);
      p.y() = uniform_draw(y_range_.first, y_range_.second);
      if (!point_in_obstacles(p)) break;
      // A point in an obstacle is no sample: storing it would report a failure as a
      // success, and a caller building on it would never see why nothing connects.
      if (attempt >= kMaxTriesInARow)
        throw std::runtime_error("sample_free_space: all " + std::to_string(kMaxTriesInARow) +
                                 " attempts for row " + std::to_string(i) +
                                 " landed in obstacles; the free part of the rectangle is "
                                 "empty or too small to hit");
    }
    out(i, 0) = p.x();
    out(i, 1) = p.y();
  }
  return out;
}

bool PolygonSpace::edge_is_free(const Eigen::Ref<const State>& a,
                                const Eigen::Ref<const State>& b) const {
  return !obstacles_.meets(Segment2(Point2(a[0], a[1]), Point2(b[0], b[1])));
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
