#include "core/visibility/disc_paths.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "core/planning/interruption.hpp"
#include "core/robot/se2.hpp"
#include "core/search/frontier.hpp"
#include "core/spatial/grid_cell.hpp"

namespace brimquell {
namespace {

// The search's special ends of a piece.
constexpr std::int32_t kStart = -1, kGoal = -2;
// A piece's capsule: not yet tested, free, blocked.
constexpr std::uint8_t kUntested = 0, kFree = 1, kBlocked = 2;

bool same_point(const Point2& p, const Point2& q) noexcept {
  return p.x() == q.x() && p.y() == q.y();
}

// Squared distance from p to the segment (a, b).
double point_segment_sq(const Point2& p, const Point2& a, const Point2& b) noexcept {
  const double dx = b.x() - a.x(), dy = b.y() - a.y();
  const double len2 = dx * dx + dy * dy;
  double t = 0.0;
  if (len2 > 0.0) t = std::clamp(((p.x() - a.x()) * dx + (p.y() - a.y()) * dy) / len2, 0.0, 1.0);
  const double ex = a.x() + t * dx - p.x(), ey = a.y() + t * dy - p.y();
  return ex * ex + ey * ey;
}

double cross(double ax, double ay, double bx, double by) noexcept { return ax * by - ay * bx; }

// Squared distance between the segments (a, b) and (u, w): 0 when they cross.
double segments_sq(const Point2& a, const Point2& b, const Point2& u, const Point2& w) noexcept {
  const double abx = b.x() - a.x(), aby = b.y() - a.y();
  const double uwx = w.x() - u.x(), uwy = w.y() - u.y();
  const double d1 = cross(abx, aby, u.x() - a.x(), u.y() - a.y());
  const double d2 = cross(abx, aby, w.x() - a.x(), w.y() - a.y());
  const double d3 = cross(uwx, uwy, a.x() - u.x(), a.y() - u.y());
  const double d4 = cross(uwx, uwy, b.x() - u.x(), b.y() - u.y());
  if (((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0)))
    return 0.0;
  return std::min(std::min(point_segment_sq(a, u, w), point_segment_sq(b, u, w)),
                  std::min(point_segment_sq(u, a, b), point_segment_sq(w, a, b)));
}

Point2 perp(const Point2& t) noexcept { return Point2(-t.y(), t.x()); }

// The direction t (unit) of the tangent segment of circle_tangent.
bool tangent_direction(const Point2& c1, double r1, int s1, const Point2& c2, double r2, int s2,
                       Point2& t) noexcept {
  const double vx = c2.x() - c1.x(), vy = c2.y() - c1.y();
  const double d = std::hypot(vx, vy);
  if (!(d > 0.0) || !std::isfinite(d)) return false;
  // With u_k = -s_k perp(t) the unit vector from centre k to its tangent point,
  // c2 - c1 = L t - k perp(t) for k = r1 s1 - r2 s2: in the frame (e, perp(e)) of
  // e = (c2 - c1) / d, t = (L e + k perp(e)) / d with L = sqrt(d^2 - k^2).
  const double k = r1 * s1 - r2 * s2;
  if (std::fabs(k) > d) return false;
  const double len = std::sqrt((d - k) * (d + k));
  const double ex = vx / d, ey = vy / d;
  double tx = (len * ex - k * ey) / d, ty = (len * ey + k * ex) / d;
  const double norm = std::hypot(tx, ty);
  tx /= norm;
  ty /= norm;
  t = Point2(tx, ty);
  return true;
}

// theta - theta0 reduced to [width / 2 - pi, width / 2 + pi): the offset of an angle
// on a normal range of this width, the far side of the circle split evenly.
double offset_of(double theta, double theta0, double width) noexcept {
  const double low = 0.5 * width - kPi;
  double d = std::fmod(theta - theta0 - low, kTwoPi);
  if (d < 0.0) d += kTwoPi;
  return d + low;
}

}  // namespace

bool circle_tangent(const Point2& c1, double r1, int s1, const Point2& c2, double r2, int s2,
                    Point2& p1, Point2& p2) noexcept {
  Point2 t;
  if (!tangent_direction(c1, r1, s1, c2, r2, s2, t)) return false;
  const Point2 n = perp(t);
  p1 = c1 - (r1 * s1) * n;
  p2 = c2 - (r2 * s2) * n;
  return true;
}

DiscPaths::~DiscPaths() = default;

DiscPaths::DiscPaths(const VisibilityGraph& graph, const std::vector<Polygon>& obstacles,
                     const Box& bounds, double radius)
    : graph_(graph), r_(radius), bounds_(bounds) {
  if (!(std::isfinite(radius) && radius > 0.0))
    throw std::invalid_argument("the disc's radius must be finite and > 0");
  double scale = 0.0;
  for (const Polygon& o : obstacles) {
    const int n = o.n_points();
    for (int i = 0; i < n; ++i) {
      const Point2 u = o.vertex(i), w = o.vertex(i + 1);
      if (same_point(u, w)) continue;
      edges_.push_back({u.x(), u.y(), w.x(), w.y()});
      scale = std::max({scale, std::fabs(u.x()), std::fabs(u.y())});
    }
  }
  // Rounding in the tangents' construction is far below these: a relative error of
  // about 2^-52 of the coordinates on distances, of that over r on angles.
  tolerance_ = 1e-10 * std::max(r_, scale);
  slack_ = std::min(1e-6, 1e-11 * std::max(1.0, scale / r_));

  // The grid: about one edge per cell, cells no smaller than half the radius.
  if (!edges_.empty()) {
    Box hull{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
             std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    for (const auto& e : edges_) {
      hull.include(e[0], e[1]);
      hull.include(e[2], e[3]);
    }
    const double width = hull.max_x - hull.min_x, height = hull.max_y - hull.min_y;
    if (std::isfinite(width) && std::isfinite(height)) {
      const double m = static_cast<double>(edges_.size());
      const double floor_size = std::max(0.5 * r_, 0x1p-20 * std::max(scale, 1.0));
      const double cell = std::max(std::sqrt(std::max(width * height, 0.0) / m), floor_size);
      cols_ = std::clamp(static_cast<int>(std::ceil(width / cell)), 1, 1024);
      rows_ = std::clamp(static_cast<int>(std::ceil(height / cell)), 1, 1024);
      const double cell_w = std::max(width / cols_, floor_size);
      const double cell_h = std::max(height / rows_, floor_size);
      inv_w_ = 1.0 / cell_w;
      inv_h_ = 1.0 / cell_h;
      grid_box_ = hull;
      std::vector<std::int32_t> counts(static_cast<std::size_t>(cols_) * rows_ + 1, 0);
      const auto range = [&](const std::array<double, 4>& e, int& c0, int& c1, int& r0, int& r1) {
        c0 = grid_cell(std::min(e[0], e[2]), hull.min_x, inv_w_, cols_);
        c1 = grid_cell(std::max(e[0], e[2]), hull.min_x, inv_w_, cols_);
        r0 = grid_cell(std::min(e[1], e[3]), hull.min_y, inv_h_, rows_);
        r1 = grid_cell(std::max(e[1], e[3]), hull.min_y, inv_h_, rows_);
      };
      for (const auto& e : edges_) {
        int c0, c1, r0, r1;
        range(e, c0, c1, r0, r1);
        for (int r = r0; r <= r1; ++r)
          for (int c = c0; c <= c1; ++c) ++counts[static_cast<std::size_t>(r) * cols_ + c + 1];
      }
      for (std::size_t c = 1; c < counts.size(); ++c) counts[c] += counts[c - 1];
      cell_start_ = counts;
      cell_edges_.resize(static_cast<std::size_t>(counts.back()));
      for (std::size_t i = 0; i < edges_.size(); ++i) {
        int c0, c1, r0, r1;
        range(edges_[i], c0, c1, r0, r1);
        for (int r = r0; r <= r1; ++r)
          for (int c = c0; c <= c1; ++c)
            cell_edges_[static_cast<std::size_t>(
                counts[static_cast<std::size_t>(r) * cols_ + c]++)] = static_cast<std::int32_t>(i);
      }
    }
  }

  const std::size_t n = graph_.n_corners();
  theta0_.resize(n);
  width_.resize(n);
  arc_start_.assign(1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 16 == 0) poll_interruption();
    find_free_arcs(i);
    arc_start_.push_back(static_cast<std::int32_t>(arcs_.size()));
  }
  seen_.resize(n);
}

template <typename Visit>
bool DiscPaths::visit_box(double x0, double x1, double y0, double y1, Visit&& visit) const {
  if (cols_ == 0) return false;
  const int c0 = grid_cell(x0, grid_box_.min_x, inv_w_, cols_);
  const int c1 = grid_cell(x1, grid_box_.min_x, inv_w_, cols_);
  const int r0 = grid_cell(y0, grid_box_.min_y, inv_h_, rows_);
  const int r1 = grid_cell(y1, grid_box_.min_y, inv_h_, rows_);
  for (int r = r0; r <= r1; ++r)
    for (int c = c0; c <= c1; ++c) {
      const auto cell = static_cast<std::size_t>(r) * cols_ + c;
      for (std::int32_t k = cell_start_[cell]; k < cell_start_[cell + 1]; ++k)
        if (visit(static_cast<std::size_t>(cell_edges_[static_cast<std::size_t>(k)]))) return true;
    }
  return false;
}

// Column by column from a towards b: in each column the rows that the segment's points
// whose x lies within `reach` of the column come within `reach` of. Every point within
// reach of the segment lies in one of these cells (grid_cell is monotone).
template <typename Visit>
bool DiscPaths::visit_capsule(const Point2& a, const Point2& b, double reach, Visit&& visit) const {
  if (cols_ == 0) return false;
  const double ax = a.x(), ay = a.y(), bx = b.x(), by = b.y();
  const double sx0 = std::min(ax, bx), sx1 = std::max(ax, bx);
  const double sy0 = std::min(ay, by), sy1 = std::max(ay, by);
  const int lo = grid_cell(sx0 - reach, grid_box_.min_x, inv_w_, cols_);
  const int hi = grid_cell(sx1 + reach, grid_box_.min_x, inv_w_, cols_);
  const bool right = bx >= ax, up = by >= ay;
  const double slope = bx != ax ? (by - ay) / (bx - ax) : 0.0;
  const double cell_w = 1.0 / inv_w_;
  for (int k = 0; k <= hi - lo; ++k) {
    const int c = right ? lo + k : hi - k;
    // The x of the segment's points that may come within reach of the column.
    double x0 = sx0, x1 = sx1;
    if (c > 0) x0 = std::max(x0, grid_box_.min_x + c * cell_w - reach);
    if (c < cols_ - 1) x1 = std::min(x1, grid_box_.min_x + (c + 1) * cell_w + reach);
    double y0 = sy0, y1 = sy1;
    if (bx != ax && x0 <= x1) {
      const double ya = ay + (x0 - ax) * slope, yb = ay + (x1 - ax) * slope;
      y0 = std::max(sy0, std::min(ya, yb));
      y1 = std::min(sy1, std::max(ya, yb));
    }
    const int r0 = grid_cell(std::min(y0, y1) - reach, grid_box_.min_y, inv_h_, rows_);
    const int r1 = grid_cell(std::max(y0, y1) + reach, grid_box_.min_y, inv_h_, rows_);
    for (int j = 0; j <= r1 - r0; ++j) {
      const int r = up ? r0 + j : r1 - j;
      const auto cell = static_cast<std::size_t>(r) * cols_ + c;
      for (std::int32_t e = cell_start_[cell]; e < cell_start_[cell + 1]; ++e)
        if (visit(static_cast<std::size_t>(cell_edges_[static_cast<std::size_t>(e)]))) return true;
    }
  }
  return false;
}

bool DiscPaths::capsule_free(const Point2& a, const Point2& b) const {
  return piece_free(a, b, nullptr, nullptr);
}

bool DiscPaths::piece_free(const Point2& a, const Point2& b, const Point2* ci,
                           const Point2* cj) const {
  const double r = r_;
  const double lo_x = std::min(a.x(), b.x()), hi_x = std::max(a.x(), b.x());
  const double lo_y = std::min(a.y(), b.y()), hi_y = std::max(a.y(), b.y());
  if (!(lo_x - r > bounds_.min_x && hi_x + r < bounds_.max_x && lo_y - r > bounds_.min_y &&
        hi_y + r < bounds_.max_y))
    return false;
  const double r2 = r * r;
  const double loose = std::max(0.0, r - tolerance_);
  const double loose2 = loose * loose;
  const double reach = r * (1.0 + 1e-6) + tolerance_;
  const bool blocked = visit_capsule(a, b, reach, [&](std::size_t k) {
    const auto& e = edges_[k];
    // Boxes apart by r or more: far.
    const double gx = std::max({0.0, std::min(e[0], e[2]) - hi_x, lo_x - std::max(e[0], e[2])});
    const double gy = std::max({0.0, std::min(e[1], e[3]) - hi_y, lo_y - std::max(e[1], e[3])});
    if (gx * gx + gy * gy >= r2) return false;
    const Point2 u(e[0], e[1]), w(e[2], e[3]);
    const double d2 = segments_sq(a, b, u, w);
    if (d2 >= r2) return false;
    const bool touched = (ci && (same_point(u, *ci) || same_point(w, *ci))) ||
                         (cj && (same_point(u, *cj) || same_point(w, *cj)));
    return !(touched && d2 >= loose2);
  });
  return !blocked;
}

void DiscPaths::find_free_arcs(std::size_t i) {
  const Point2 v = graph_.corners()[i];
  const auto cone = graph_.cone(i);
  const double ap = std::atan2(cone.first.y() - v.y(), cone.first.x() - v.x());
  const double an = std::atan2(cone.second.y() - v.y(), cone.second.x() - v.x());
  double w = ap - an;
  if (w <= 0.0) w += kTwoPi;
  const double width = kPi - w;
  const double theta0 = ap + 0.5 * kPi;
  theta0_[i] = theta0;
  width_[i] = width;
  if (!(width > 0.0)) return;
  const double r = r_;
  const auto at = [&](double offset) {
    return Point2(v.x() + r * std::cos(theta0 + offset), v.y() + r * std::sin(theta0 + offset));
  };

  // The blocked parts of [0, width], as offsets. Each obstacle edge (and each side of
  // the bounds) blocks the angles where it comes nearer than r to the disc: a union of
  // arcs whose ends lie where the circle of radius r about the corner meets the
  // boundary of the edge's capsule (its two sides and end circles). Between two
  // consecutive such angles the answer is that of the middle.
  std::vector<std::pair<double, double>> blocked;
  std::vector<double> cuts;
  const auto add_cut = [&](double theta) {
    const double d = offset_of(theta, theta0, width);
    if (d > 0.0 && d < width) cuts.push_back(d);
  };
  const auto add_cuts_dot = [&](double nx, double ny, double k) {
    // The angles theta with (cos theta, sin theta) . n = k (n a unit vector).
    if (!(std::fabs(k) <= 1.0)) return;
    const double base = std::atan2(ny, nx), h = std::acos(k);
    add_cut(base + h);
    add_cut(base - h);
  };
  const auto sweep = [&](auto&& is_blocked) {
    cuts.push_back(0.0);
    cuts.push_back(width);
    std::sort(cuts.begin(), cuts.end());
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
      const double c0 = cuts[k], c1 = cuts[k + 1];
      if (!(c1 > c0) || !is_blocked(at(0.5 * (c0 + c1)))) continue;
      if (!blocked.empty() && blocked.back().second == c0)
        blocked.back().second = c1;
      else
        blocked.emplace_back(c0, c1);
    }
    cuts.clear();
  };

  std::vector<std::size_t> near;
  const double reach = 2.0 * r * (1.0 + 1e-6) + tolerance_;
  visit_box(v.x() - reach, v.x() + reach, v.y() - reach, v.y() + reach, [&](std::size_t k) {
    near.push_back(k);
    return false;
  });
  std::sort(near.begin(), near.end());
  near.erase(std::unique(near.begin(), near.end()), near.end());
  const double r2 = r * r;
  for (const std::size_t k : near) {
    const auto& e = edges_[k];
    const Point2 u(e[0], e[1]), x(e[2], e[3]);
    // The corner's own edges stay at least r from the disc over its normal range.
    if (same_point(u, v) || same_point(x, v)) continue;
    if (point_segment_sq(v, u, x) >= 4.0 * r2 * (1.0 + 1e-6)) continue;
    for (const Point2& end : {u, x}) {
      const double dx = end.x() - v.x(), dy = end.y() - v.y();
      const double d = std::hypot(dx, dy);
      if (d > 0.0) add_cuts_dot(dx / d, dy / d, d / (2.0 * r));
    }
    const double ex = x.x() - u.x(), ey = x.y() - u.y();
    const double len = std::hypot(ex, ey);
    if (len > 0.0) {
      const double nx = -ey / len, ny = ex / len;
      const double side = (v.x() - u.x()) * nx + (v.y() - u.y()) * ny;
      add_cuts_dot(nx, ny, 1.0 - side / r);
      add_cuts_dot(-nx, -ny, 1.0 + side / r);
    }
    sweep([&](const Point2& p) { return point_segment_sq(p, u, x) < r2; });
  }
  // The bounds: the centre strictly inside them shrunk by r.
  add_cuts_dot(1.0, 0.0, (bounds_.min_x + r - v.x()) / r);
  add_cuts_dot(1.0, 0.0, (bounds_.max_x - r - v.x()) / r);
  add_cuts_dot(0.0, 1.0, (bounds_.min_y + r - v.y()) / r);
  add_cuts_dot(0.0, 1.0, (bounds_.max_y - r - v.y()) / r);
  sweep([&](const Point2& p) {
    return !(p.x() - r > bounds_.min_x && p.x() + r < bounds_.max_x && p.y() - r > bounds_.min_y &&
             p.y() + r < bounds_.max_y);
  });

  std::sort(blocked.begin(), blocked.end());
  double free_from = 0.0;
  for (const auto& b : blocked) {
    if (b.first > free_from) arcs_.emplace_back(free_from, b.first);
    free_from = std::max(free_from, b.second);
  }
  if (width > free_from) arcs_.emplace_back(free_from, width);
}

std::size_t DiscPaths::n_live_corners() const noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < arc_start_.size(); ++i)
    if (arc_start_[i + 1] > arc_start_[i]) ++n;
  return n;
}

std::vector<std::pair<double, double>> DiscPaths::free_arcs(std::size_t i) const {
  std::vector<std::pair<double, double>> out;
  for (std::int32_t k = arc_start_[i]; k < arc_start_[i + 1]; ++k) {
    const auto& a = arcs_[static_cast<std::size_t>(k)];
    out.emplace_back(theta0_[i] + a.first, theta0_[i] + a.second);
  }
  return out;
}

std::int32_t DiscPaths::arc_of(std::size_t i, const Point2& u, double& offset) const {
  const std::int32_t first = arc_start_[i], end = arc_start_[i + 1];
  if (first == end) return -1;
  const double d = offset_of(std::atan2(u.y(), u.x()), theta0_[i], width_[i]);
  for (std::int32_t k = first; k < end; ++k) {
    const auto& a = arcs_[static_cast<std::size_t>(k)];
    if (d >= a.first - slack_ && d <= a.second + slack_) {
      offset = d;
      return k;
    }
  }
  return -1;
}

std::shared_ptr<const std::vector<std::int32_t>> DiscPaths::seen_from(std::size_t i) const {
  {
    std::lock_guard<std::mutex> lock(seen_mutex_);
    if (seen_[i]) return seen_[i];
  }
  auto found =
      std::make_shared<const std::vector<std::int32_t>>(graph_.seen_corners(graph_.corners()[i]));
  std::lock_guard<std::mutex> lock(seen_mutex_);
  if (!seen_[i]) seen_[i] = std::move(found);
  return seen_[i];
}

// A piece of a route: the tangent segment from one end (the start, or a tangent point
// on the circle of corner `from`, turning in from_dir) to the other (a tangent point
// on corner `to`'s circle turning in to_dir, or the goal). Each is a node of the
// search: the path that arrives at its far end along it.
struct DiscPaths::Query {
  struct Piece {
    Point2 from_p, to_p;
    double from_offset, to_offset;  // on the corners' normal ranges
    double length, g, h;
    std::int32_t from, to;          // corners, or kStart / kGoal
    std::int32_t from_arc, to_arc;  // free arcs (-1 at the start and the goal)
    std::int32_t parent;            // the piece arriving where this one leaves (-1: none)
    std::int8_t from_dir, to_dir;
    std::uint8_t state, done;
  };
  std::vector<Piece> pieces;
  // Per corner and direction (2 i + (dir > 0)): its pieces leaving, first and end.
  std::vector<std::int32_t> leave_first, leave_end;
  // Per free arc and direction: the (offset, cost) of the arrivals expanded there.
  std::unordered_map<std::int64_t, std::vector<std::pair<double, double>>> expanded;
  Frontier frontier;
};

DiscPath DiscPaths::route(const Point2& start, const Point2& goal) const {
  DiscPath out;
  if (same_point(start, goal)) {
    out.states.push_back(start);
    return out;
  }
  const double r = r_;
  const std::vector<Point2>& corners = graph_.corners();
  const std::size_t n = corners.size();
  const double inf = std::numeric_limits<double>::infinity();
  Query q;
  q.leave_first.assign(2 * n, -1);
  q.leave_end.assign(2 * n, -1);
  using Piece = Query::Piece;
  const auto distance = [](const Point2& a, const Point2& b) {
    return std::hypot(b.x() - a.x(), b.y() - a.y());
  };
  const auto add_piece = [&](const Point2& from_p, const Point2& to_p, std::int32_t from,
                             std::int32_t to, int from_dir, int to_dir, std::int32_t from_arc,
                             std::int32_t to_arc, double from_offset, double to_offset) {
    Piece p{};
    p.from_p = from_p;
    p.to_p = to_p;
    p.from_offset = from_offset;
    p.to_offset = to_offset;
    p.length = distance(from_p, to_p);
    p.g = inf;
    p.h = to == kGoal ? 0.0 : distance(to_p, goal);
    p.from = from;
    p.to = to;
    p.from_arc = from_arc;
    p.to_arc = to_arc;
    p.parent = -1;
    p.from_dir = static_cast<std::int8_t>(from_dir);
    p.to_dir = static_cast<std::int8_t>(to_dir);
    p.state = kUntested;
    p.done = 0;
    q.pieces.push_back(p);
  };
  // The tangent pieces from circle or point c1 (radius r1, turning in dir1; corner i1
  // or kStart) to corner k's circle, both directions of arrival.
  const auto add_to_corner = [&](const Point2& c1, double r1, int dir1, std::int32_t i1,
                                 std::int32_t arc1, std::size_t k) {
    if (arc_start_[k] == arc_start_[k + 1]) return;
    const Point2& ck = corners[k];
    for (const int dk : {1, -1}) {
      Point2 t;
      if (!tangent_direction(c1, r1, dir1, ck, r, dk, t)) continue;
      const Point2 nrm = perp(t);
      double off1 = 0.0, offk = 0.0;
      std::int32_t a1 = arc1;
      if (i1 >= 0) {
        a1 = arc_of(static_cast<std::size_t>(i1), -static_cast<double>(dir1) * nrm, off1);
        if (a1 < 0) continue;
      }
      const std::int32_t ak = arc_of(k, -static_cast<double>(dk) * nrm, offk);
      if (ak < 0) continue;
      add_piece(c1 - (r1 * dir1) * nrm, ck - (r * dk) * nrm, i1, static_cast<std::int32_t>(k), dir1,
                dk, a1, ak, off1, offk);
    }
  };
  // The pieces leaving corner i turning in dir: to the corners it sees, and to the goal.
  const auto leave = [&](std::size_t i, int dir) {
    const std::size_t key = 2 * i + (dir > 0 ? 1 : 0);
    if (q.leave_first[key] >= 0) return;
    q.leave_first[key] = static_cast<std::int32_t>(q.pieces.size());
    const Point2& ci = corners[i];
    const auto seen = seen_from(i);
    for (const std::int32_t k : *seen)
      add_to_corner(ci, r, dir, static_cast<std::int32_t>(i), -1, static_cast<std::size_t>(k));
    Point2 t;
    if (tangent_direction(ci, r, dir, goal, 0.0, 1, t)) {
      const Point2 nrm = perp(t);
      double off = 0.0;
      const std::int32_t a = arc_of(i, -static_cast<double>(dir) * nrm, off);
      if (a >= 0)
        add_piece(ci - (r * dir) * nrm, goal, static_cast<std::int32_t>(i), kGoal, dir, 0, a, -1,
                  off, 0.0);
    }
    q.leave_end[key] = static_cast<std::int32_t>(q.pieces.size());
  };
  const auto push = [&](std::size_t id, double g, std::int32_t parent) {
    Piece& p = q.pieces[id];
    if (p.done || p.state == kBlocked || !(g < p.g)) return;
    p.g = g;
    p.parent = parent;
    q.frontier.push(g + p.h, static_cast<std::int32_t>(id));
  };

  // The start's pieces: straight to the goal, and tangent to the corners it sees.
  add_piece(start, goal, kStart, kGoal, 0, 0, -1, -1, 0.0, 0.0);
  for (const std::int32_t k : graph_.seen_corners(start))
    add_to_corner(start, 0.0, 1, kStart, -1, static_cast<std::size_t>(k));
  for (std::size_t id = 0; id < q.pieces.size(); ++id) push(id, q.pieces[id].length, -1);

  std::int32_t reached = -1;
  std::size_t pops = 0;
  while (!q.frontier.empty()) {
    // A pop may find tangent pieces and test them (walks through the obstacles): the
    // check runs often enough that a time limit is kept closely.
    if (++pops % 16 == 0) poll_interruption();
    const FrontierEntry top = q.frontier.pop();
    const auto id = static_cast<std::size_t>(top.vertex);
    {
      Piece& p = q.pieces[id];
      if (p.done || !(top.priority == p.g + p.h)) continue;
      if (p.state == kUntested) {
        const Point2* ci = p.from >= 0 ? &corners[static_cast<std::size_t>(p.from)] : nullptr;
        const Point2* ck = p.to >= 0 ? &corners[static_cast<std::size_t>(p.to)] : nullptr;
        p.state = piece_free(p.from_p, p.to_p, ci, ck) ? kFree : kBlocked;
      }
      if (p.state == kBlocked) continue;
      p.done = 1;
      if (p.to == kGoal) {
        reached = static_cast<std::int32_t>(id);
        break;
      }
    }
    // Arrived at corner `to` turning in `dir`: on along its free arc, in that
    // direction, to the pieces leaving from there. An arrival that an earlier one on
    // the same arc reaches at no more cost adds nothing.
    const Piece arrival = q.pieces[id];
    const int dir = arrival.to_dir;
    const double at = arrival.to_offset, g = arrival.g;
    auto& done_here = q.expanded[2 * static_cast<std::int64_t>(arrival.to_arc) + (dir > 0)];
    bool dominated = false;
    for (const auto& e : done_here) {
      const double ahead = dir * (at - e.first);
      if (ahead >= -slack_ && e.second + r * std::max(0.0, ahead) <= g) {
        dominated = true;
        break;
      }
    }
    if (dominated) continue;
    done_here.emplace_back(at, g);
    const auto corner = static_cast<std::size_t>(arrival.to);
    leave(corner, dir);
    const std::size_t key = 2 * corner + (dir > 0 ? 1 : 0);
    for (std::int32_t k = q.leave_first[key]; k < q.leave_end[key]; ++k) {
      const Piece& next = q.pieces[static_cast<std::size_t>(k)];
      if (next.from_arc != arrival.to_arc) continue;
      const double along = dir * (next.from_offset - at);
      if (along < -slack_) continue;
      push(static_cast<std::size_t>(k), g + r * std::max(0.0, along) + next.length,
           static_cast<std::int32_t>(id));
    }
  }
  if (reached < 0) return out;

  // Back from the goal: each piece, and before it the arc from where the previous one
  // arrived.
  std::vector<std::int32_t> chain;
  for (std::int32_t id = reached; id >= 0; id = q.pieces[static_cast<std::size_t>(id)].parent)
    chain.push_back(id);
  std::reverse(chain.begin(), chain.end());
  out.states.push_back(start);
  const std::array<double, 3> straight{0.0, 0.0, 0.0};
  for (std::size_t k = 0; k < chain.size(); ++k) {
    const Piece& p = q.pieces[static_cast<std::size_t>(chain[k])];
    if (k > 0) {
      const Piece& before = q.pieces[static_cast<std::size_t>(chain[k - 1])];
      const double sweep =
          p.from_dir * std::max(0.0, p.from_dir * (p.from_offset - before.to_offset));
      if (sweep != 0.0) {
        const Point2& c = corners[static_cast<std::size_t>(p.from)];
        out.arcs.push_back({c.x(), c.y(), sweep});
        out.states.push_back(p.from_p);
      }
    }
    out.arcs.push_back(straight);
    out.states.push_back(p.to_p);
  }
  return out;
}

}  // namespace brimquell
