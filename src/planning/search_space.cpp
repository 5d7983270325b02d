#include "planning/search_space.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "geometry/predicates.hpp"
#include "planning/interruption.hpp"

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

// Attempts between two polls of the interruption check: often enough that an interrupt
// takes effect within milliseconds even against obstacles of many vertices, rarely
// enough that polling costs nothing measurable.
constexpr int kAttemptsPerPoll = 4096;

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
    : SearchSpace(2), obstacles_(std::move(obstacles)), x_range_(x_range), y_range_(y_range) {
  build_grid();
}

// The grid covers the hull of the boxes it holds with cells of one size; an obstacle
// is listed in every cell its box touches, with its lowest cell so that a query that
// covers several of them tests it once. Worlds where the cell size is not far above
// the rounding of the hull's coordinates get no grid.
void PolygonSpace::build_grid() {
  const auto n = static_cast<std::int32_t>(obstacles_.size());
  std::vector<std::int32_t> held;
  for (std::int32_t i = 0; i < n; ++i) {
    all_obstacles_.push_back(i);
    const Polygon& o = obstacles_[static_cast<std::size_t>(i)];
    if (o.is_solid() && o.box_is_finite())
      held.push_back(i);
    else
      always_tested_.push_back(i);
  }
  if (held.size() < 4) return;
  Box hull = obstacles_[static_cast<std::size_t>(held[0])].box();
  double max_side = 0.0;
  double min_dx = std::numeric_limits<double>::infinity();
  for (const std::int32_t i : held) {
    const Polygon& o = obstacles_[static_cast<std::size_t>(i)];
    const Box& b = o.box();
    hull.min_x = std::min(hull.min_x, b.min_x);
    hull.max_x = std::max(hull.max_x, b.max_x);
    hull.min_y = std::min(hull.min_y, b.min_y);
    hull.max_y = std::max(hull.max_y, b.max_y);
    max_side = std::max(max_side, std::max(b.max_x - b.min_x, b.max_y - b.min_y));
    min_dx = std::min(min_dx, o.min_edge_dx());
  }
  const double width = hull.max_x - hull.min_x, height = hull.max_y - hull.min_y;
  const double scale = std::max({std::fabs(hull.min_x), std::fabs(hull.max_x),
                                 std::fabs(hull.min_y), std::fabs(hull.max_y), width, height});
  if (!(std::isfinite(width) && std::isfinite(height) && std::isfinite(scale) && scale > 0.0 &&
        scale < 0x1p900 && scale > 0x1p-900))
    return;
  const int side = std::clamp(static_cast<int>(std::ceil(std::sqrt(4.0 * held.size()))), 2, 64);
  cols_ = width > 0x1p-20 * scale ? side : 1;
  rows_ = height > 0x1p-20 * scale ? side : 1;
  // Cells no smaller than 2^-26 of the scale, so that the query slack (2^-28 of it) is
  // far above every rounding made while mapping a query.
  cell_w_ = std::max(width / cols_, 0x1p-26 * scale);
  cell_h_ = std::max(height / rows_, 0x1p-26 * scale);
  inv_w_ = 1.0 / cell_w_;
  inv_h_ = 1.0 / cell_h_;
  grid_scale_ = scale;
  grid_bounds_ = PolygonSetBounds{hull, max_side, min_dx};

  const auto cell_cols = [&](const Box& b, int& c0, int& c1, int& r0, int& r1) {
    c0 = cell_of(b.min_x, hull.min_x, inv_w_, cols_);
    c1 = cell_of(b.max_x, hull.min_x, inv_w_, cols_);
    r0 = cell_of(b.min_y, hull.min_y, inv_h_, rows_);
    r1 = cell_of(b.max_y, hull.min_y, inv_h_, rows_);
  };
  std::vector<std::int32_t> counts(static_cast<std::size_t>(cols_) * rows_ + 1, 0);
  for (const std::int32_t i : held) {
    int c0, c1, r0, r1;
    cell_cols(obstacles_[static_cast<std::size_t>(i)].box(), c0, c1, r0, r1);
    for (int r = r0; r <= r1; ++r)
      for (int c = c0; c <= c1; ++c) ++counts[static_cast<std::size_t>(r) * cols_ + c + 1];
  }
  for (std::size_t c = 1; c < counts.size(); ++c) counts[c] += counts[c - 1];
  cell_start_ = counts;
  cell_entries_.resize(static_cast<std::size_t>(counts.back()));
  for (const std::int32_t i : held) {
    int c0, c1, r0, r1;
    cell_cols(obstacles_[static_cast<std::size_t>(i)].box(), c0, c1, r0, r1);
    for (int r = r0; r <= r1; ++r)
      for (int c = c0; c <= c1; ++c)
        cell_entries_[static_cast<std::size_t>(counts[static_cast<std::size_t>(r) * cols_ + c]++)] =
            GridEntry{i, c0, r0};
  }
  has_grid_ = true;
}

int PolygonSpace::cell_of(double v, double origin, double inv, int cells) noexcept {
  // Monotone in v: each rounding is, and so are floor and the clamp. NaN maps to 0.
  const double t = std::floor((v - origin) * inv);
  if (!(t > 0.0)) return 0;
  if (t >= cells - 1) return cells - 1;
  return static_cast<int>(t);
}

bool PolygonSpace::point_in_obstacles(const Point2& p) const noexcept {
  for (const Polygon& obstacle : obstacles_)
    if (inside_polygon(p, obstacle)) return true;
  return false;
}

StateMatrix PolygonSpace::sample_free_space(int n) const {
  if (n < 0) throw std::invalid_argument("the number of samples must not be negative");
  StateMatrix out(n, 2);
  int until_poll = kAttemptsPerPoll;
  for (int i = 0; i < n; ++i) {
    Point2 p;
    for (int attempt = 1;; ++attempt) {
      if (--until_poll == 0) {
        until_poll = kAttemptsPerPoll;
        poll_interruption();
      }
      p.x() = uniform_draw(x_range_.first, x_range_.second);
      p.y() = uniform_draw(y_range_.first, y_range_.second);
      if (!point_in_obstacles(p)) break;
      // A point in an obstacle is no sample: storing it would report a failure as a
      // success, and a caller building on it would never see why nothing connects.
      if (attempt >= kMaxAttempts)
        throw std::runtime_error("sample_free_space: all " + std::to_string(kMaxAttempts) +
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
  const Segment2 segment(Point2(a[0], a[1]), Point2(b[0], b[1]));
  if (!has_grid_) return !any_blocks(segment, all_obstacles_.data(), all_obstacles_.size());
  if (any_blocks(segment, always_tested_.data(), always_tested_.size())) return false;

  // Only whether some obstacle blocks matters, and each test stands alone, so the grid
  // may skip obstacles and visit the rest in any order. It skips an obstacle only when
  // its box lies beyond far_margins' gaps of the segment's box, where
  // segment_intersects_polygon provably gives kNoContact. The query range is the
  // segment's box widened by those gaps and by a slack of 2^-28 of the grid's scale;
  // with every value involved within 2^16 of that scale, the roundings of the widening
  // and of the pre-test's own gaps stay below 2^-32 of it, so every obstacle the
  // pre-test could keep has a box that meets the range, and cell_of is monotone.
  const double ax = segment.first.x(), ay = segment.first.y();
  const double bx = segment.second.x(), by = segment.second.y();
  const FarMargins m = far_margins(segment, grid_bounds_);
  const double limit = 0x1p16 * grid_scale_;
  if (!(std::fabs(ax) < limit && std::fabs(ay) < limit && std::fabs(bx) < limit &&
        std::fabs(by) < limit && m.x < limit && m.y < limit))
    return !any_blocks(segment, all_obstacles_.data(), all_obstacles_.size());
  const double slack = 0x1p-28 * grid_scale_;
  const Box& hull = grid_bounds_.hull;
  const int c0 = cell_of(std::min(ax, bx) - m.x - slack, hull.min_x, inv_w_, cols_);
  const int c1 = cell_of(std::max(ax, bx) + m.x + slack, hull.min_x, inv_w_, cols_);
  const int r0 = cell_of(std::min(ay, by) - m.y - slack, hull.min_y, inv_h_, rows_);
  const int r1 = cell_of(std::max(ay, by) + m.y + slack, hull.min_y, inv_h_, rows_);
  for (int r = r0; r <= r1; ++r) {
    for (int c = c0; c <= c1; ++c) {
      const auto cell = static_cast<std::size_t>(r) * cols_ + c;
      const std::int32_t end = cell_start_[cell + 1];
      for (std::int32_t e = cell_start_[cell]; e < end; ++e) {
        const GridEntry& entry = cell_entries_[static_cast<std::size_t>(e)];
        // An obstacle spanning several cells of the range is tested in the first only.
        if (c != std::max(c0, entry.first_col) || r != std::max(r0, entry.first_row)) continue;
        if (segment_intersects_polygon(
                segment, obstacles_[static_cast<std::size_t>(entry.obstacle)]) != kNoContact)
          return false;
      }
    }
  }
  return true;
}

bool PolygonSpace::any_blocks(const Segment2& segment, const std::int32_t* order,
                              std::size_t n) const noexcept {
  for (std::size_t i = 0; i < n; ++i)
    if (segment_intersects_polygon(segment, obstacles_[static_cast<std::size_t>(order[i])]) !=
        kNoContact)
      return true;
  return false;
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
