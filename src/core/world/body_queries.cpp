// The bodies' tests of PlanarWorld: discs and their straight motions by distances to
// obstacle edges, footprints by their placed edges against the obstacles, footprint
// motions certified by clearance. Each visits only the obstacles near the body's box
// (ObstacleSet::visit_box).
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/geometry/predicates.hpp"
#include "core/limits.hpp"
#include "core/robot/se2.hpp"
#include "core/world/planar_world.hpp"

namespace brimquell {
namespace {

// Squared distance from p to the segment (a, b).
inline double point_segment_sq(double px, double py, double ax, double ay, double bx,
                               double by) noexcept {
  const double dx = bx - ax, dy = by - ay;
  const double len2 = dx * dx + dy * dy;
  double t = 0.0;
  if (len2 > 0.0) t = std::clamp(((px - ax) * dx + (py - ay) * dy) / len2, 0.0, 1.0);
  const double ex = ax + t * dx - px, ey = ay + t * dy - py;
  return ex * ex + ey * ey;
}

// Squared distance between two segments that do not meet.
inline double segments_apart_sq(double ax, double ay, double bx, double by, double cx, double cy,
                                double dx, double dy) noexcept {
  return std::min(
      std::min(point_segment_sq(ax, ay, cx, cy, dx, dy), point_segment_sq(bx, by, cx, cy, dx, dy)),
      std::min(point_segment_sq(cx, cy, ax, ay, bx, by), point_segment_sq(dx, dy, ax, ay, bx, by)));
}

// Squared distance from a box to another box (0 when they overlap).
inline double box_gap_sq(const Box& a, const Box& b) noexcept {
  const double gx = std::max({0.0, a.min_x - b.max_x, b.min_x - a.max_x});
  const double gy = std::max({0.0, a.min_y - b.max_y, b.min_y - a.max_y});
  return gx * gx + gy * gy;
}

// Calls edge(ax, ay, bx, by, box) for each edge of polygon o with its box, until edge
// returns true; returns whether it did.
template <typename Edge>
bool any_edge(const Polygon& o, Edge&& edge) {
  const auto& pts = o.points();
  const double* xs = pts.data();
  const double* ys = pts.data() + pts.rows();
  const auto n = static_cast<int>(pts.rows());
  for (int k = 0; k < n; ++k) {
    const int j = k + 1 == n ? 0 : k + 1;
    const Box box{std::min(xs[k], xs[j]), std::max(xs[k], xs[j]), std::min(ys[k], ys[j]),
                  std::max(ys[k], ys[j])};
    if (edge(xs[k], ys[k], xs[j], ys[j], box)) return true;
  }
  return false;
}

// The footprint placed at a pose, in a buffer of this thread (no allocation once it
// has grown to the body's size), with its box.
struct Placed {
  const Point2* v;
  int n;
  Box box;
};

Placed place(const Body& body, const double* pose) {
  thread_local std::vector<Point2> buffer;
  const std::size_t n = body.vertices.size();
  if (buffer.size() < n) buffer.resize(n);
  const double c = std::cos(pose[2]), s = std::sin(pose[2]);
  Box box{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
          std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (std::size_t i = 0; i < n; ++i) {
    const Point2& p = body.vertices[i];
    const double x = pose[0] + (c * p.x() - s * p.y());
    const double y = pose[1] + (s * p.x() + c * p.y());
    buffer[i] = Point2(x, y);
    box.include(x, y);
  }
  return Placed{buffer.data(), static_cast<int>(n), box};
}

// Whether q lies strictly inside the placed footprint (crossing number; points on its
// boundary are met by the edge tests first).
bool inside_placed(const Placed& f, const Point2& q) noexcept {
  bool in = false;
  for (int i = 0, j = f.n - 1; i < f.n; j = i++) {
    const Point2& a = f.v[i];
    const Point2& b = f.v[j];
    if ((a.y() > q.y()) != (b.y() > q.y())) {
      const double x = a.x() + (q.y() - a.y()) * (b.x() - a.x()) / (b.y() - a.y());
      if (q.x() < x) in = !in;
    }
  }
  return in;
}

}  // namespace

bool PlanarWorld::disc_free(const Point2& c, double r) const noexcept {
  return capsule_free(c, c, r);
}

bool PlanarWorld::capsule_free(const Point2& a, const Point2& b, double r) const noexcept {
  const Box& w = bounds_;
  const double lo_x = std::min(a.x(), b.x()), hi_x = std::max(a.x(), b.x());
  const double lo_y = std::min(a.y(), b.y()), hi_y = std::max(a.y(), b.y());
  if (!(lo_x - r > w.min_x && hi_x + r < w.max_x && lo_y - r > w.min_y && hi_y + r < w.max_y))
    return false;
  if (!segment_free(a, b)) return false;
  const double r2 = r * r;
  const Box box{lo_x - r, hi_x + r, lo_y - r, hi_y + r};
  const Box core{lo_x, hi_x, lo_y, hi_y};
  const bool blocked = obstacles_.visit_box(box, [&](std::int32_t i) {
    const Polygon& o = obstacles_.obstacles()[static_cast<std::size_t>(i)];
    return any_edge(o, [&](double ux, double uy, double wx, double wy, const Box& edge) {
      return box_gap_sq(edge, core) < r2 &&
             segments_apart_sq(a.x(), a.y(), b.x(), b.y(), ux, uy, wx, wy) < r2;
    });
  });
  return !blocked;
}

bool PlanarWorld::pose_free(const Body& body, const double* pose) const {
  if (!(std::isfinite(pose[0]) && std::isfinite(pose[1]) && std::isfinite(pose[2]))) return false;
  const Placed f = place(body, pose);
  const Box& w = bounds_;
  if (!(f.box.min_x > w.min_x && f.box.max_x < w.max_x && f.box.min_y > w.min_y &&
        f.box.max_y < w.max_y))
    return false;
  const bool blocked = obstacles_.visit_box(f.box, [&](std::int32_t i) {
    const Polygon& o = obstacles_.obstacles()[static_cast<std::size_t>(i)];
    for (int k = 0; k < f.n; ++k) {
      const int j = k + 1 == f.n ? 0 : k + 1;
      if (segment_intersects_polygon(Segment2(f.v[k], f.v[j]), o) != kNoContact) return true;
    }
    // No edge meets the obstacle and the footprint is not in its region: it collides
    // only when a solid obstacle lies inside it.
    if (o.is_solid()) {
      const Box& b = o.box();
      if (b.min_x >= f.box.min_x && b.max_x <= f.box.max_x && b.min_y >= f.box.min_y &&
          b.max_y <= f.box.max_y && inside_placed(f, o.vertex(0)))
        return true;
    }
    return false;
  });
  return !blocked;
}

double PlanarWorld::pose_clearance(const Body& body, const double* pose, double cap) const {
  const Placed f = place(body, pose);
  const Box& w = bounds_;
  double best = cap;
  for (int k = 0; k < f.n; ++k) {
    best = std::min({best, f.v[k].x() - w.min_x, w.max_x - f.v[k].x(), f.v[k].y() - w.min_y,
                     w.max_y - f.v[k].y()});
  }
  if (!(best > 0.0)) return 0.0;
  double best2 = best * best;
  const Box reach{f.box.min_x - best, f.box.max_x + best, f.box.min_y - best, f.box.max_y + best};
  obstacles_.visit_box(reach, [&](std::int32_t i) {
    const Polygon& o = obstacles_.obstacles()[static_cast<std::size_t>(i)];
    if (o.is_solid() && box_gap_sq(o.box(), f.box) >= best2) return false;
    any_edge(o, [&](double ux, double uy, double wx, double wy, const Box& edge) {
      if (box_gap_sq(edge, f.box) >= best2) return false;
      for (int e = 0; e < f.n; ++e) {
        const int g = e + 1 == f.n ? 0 : e + 1;
        const double d2 =
            segments_apart_sq(f.v[e].x(), f.v[e].y(), f.v[g].x(), f.v[g].y(), ux, uy, wx, wy);
        if (d2 < best2) best2 = d2;
      }
      return false;
    });
    return best2 <= 0.0;
  });
  return std::min(best, std::sqrt(best2));
}

// An explicit stack of parameter intervals still to certify. Each evaluation at the
// middle of one certifies the interval of half-width c / L about it (shrunk a little
// against rounding); what is left on either side goes back on the stack.
bool PlanarWorld::footprint_motion_free(const Body& body, const double* a, const double* b) const {
  if (!pose_free(body, a) || !pose_free(body, b)) return false;
  double turn = motion_turn(a, b);
  if (turn == kPi) {
    // A half turn toward its leading end: certified from that end, so that both ends
    // ask about the same poses, computed alike.
    std::swap(a, b);
    turn = -kPi;
  }
  const double dx = b[0] - a[0], dy = b[1] - a[1];
  const double L = std::sqrt(dx * dx + dy * dy) + body.rho * std::fabs(turn);
  if (!std::isfinite(L)) return false;
  if (L == 0.0) return true;
  struct Interval {
    double lo, hi;
  };
  // How far to look for the clearance at one pose: a few body sizes (or a small part
  // of the motion) certify as much as any more distant obstacle would let, at a
  // fraction of the obstacles visited.
  const double reach = std::max(kCertifyReachRho * body.rho, L * kCertifyReachMotion);
  thread_local std::vector<Interval> stack;
  stack.clear();
  stack.push_back({0.0, 1.0});
  int evaluations = 0;
  double pose[3];
  while (!stack.empty()) {
    const Interval iv = stack.back();
    stack.pop_back();
    if (++evaluations > kMaxCertifyEvaluations) return false;
    const double mid = 0.5 * (iv.lo + iv.hi);
    pose[0] = a[0] + mid * dx;
    pose[1] = a[1] + mid * dy;
    pose[2] = wrap_angle(a[2] + mid * turn);
    if (!pose_free(body, pose)) return false;
    const double half = 0.5 * (iv.hi - iv.lo);
    const double c = pose_clearance(body, pose, std::min(L * half * 1.001, reach));
    const double w = (c / L) * (1.0 - 0x1p-20);
    if (w >= half) continue;
    if (!(w > 0.0)) return false;
    if (mid - w > iv.lo) stack.push_back({iv.lo, mid - w});
    if (mid + w < iv.hi) stack.push_back({mid + w, iv.hi});
  }
  return true;
}

bool PlanarWorld::state_free(const Body& body, const double* q) const {
  switch (body.kind) {
    case Body::kDisc:
      return disc_free(Point2(q[0], q[1]), body.radius);
    case Body::kFootprint:
      return pose_free(body, q);
    default:
      return point_free(Point2(q[0], q[1]));
  }
}

bool PlanarWorld::motion_free(const Body& body, const double* a, const double* b) const {
  switch (body.kind) {
    case Body::kDisc:
      return capsule_free(Point2(a[0], a[1]), Point2(b[0], b[1]), body.radius);
    case Body::kFootprint:
      return footprint_motion_free(body, a, b);
    default:
      return segment_free(Point2(a[0], a[1]), Point2(b[0], b[1]));
  }
}

void PlanarWorld::states_free(const Body& body, const double* q, std::size_t n, bool* out) const {
  const auto d = static_cast<std::size_t>(body.dim());
  for (std::size_t i = 0; i < n; ++i) out[i] = state_free(body, q + d * i);
}

void PlanarWorld::motions_free(const Body& body, const double* a, const double* b, std::size_t n,
                               bool* out) const {
  const auto d = static_cast<std::size_t>(body.dim());
  for (std::size_t i = 0; i < n; ++i) out[i] = motion_free(body, a + d * i, b + d * i);
}

}  // namespace brimquell
