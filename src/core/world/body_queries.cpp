// The bodies' tests of PlanarWorld: discs and their straight motions by distances to
// obstacle edges, footprints by their placed edges against the obstacles, footprint
// motions and the arcs of steering curves certified by clearance. Each visits only the obstacles
// near the body's box (ObstacleSet::visit_box).
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/geometry/predicates.hpp"
#include "core/limits.hpp"
#include "core/planning/interruption.hpp"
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

// The clearance certificate of a motion over its parameters [0, 1]: pose_at(t, pose)
// places it, L bounds how far any point of the body moves per unit of parameter. An
// explicit stack of parameter intervals still to certify: each evaluation at the
// middle of one (free(pose) first, then clearance(pose, cap)) certifies the interval
// of half-width c / L about it (shrunk a little against rounding), c being the clearance
// there less `margin` (the clearance the motion must keep; a pose with no excess over
// it certifies nothing and blocks); what is left on either side goes back on the stack.
// Evaluations past kMaxCertifyEvaluations, counted in `evaluations` across the calls of
// one motion, leave it uncertified (false). A margin of 0 changes no value computed.
template <typename PoseAt, typename Free, typename Clearance>
bool certify(double L, double reach, double margin, int& evaluations, PoseAt&& pose_at, Free&& free,
             Clearance&& clearance) {
  struct Interval {
    double lo, hi;
  };
  thread_local std::vector<Interval> stack;
  stack.clear();
  stack.push_back({0.0, 1.0});
  double pose[3];
  while (!stack.empty()) {
    const Interval iv = stack.back();
    stack.pop_back();
    if (++evaluations > kMaxCertifyEvaluations) return false;
    const double mid = 0.5 * (iv.lo + iv.hi);
    pose_at(mid, pose);
    if (!free(pose)) return false;
    const double half = 0.5 * (iv.hi - iv.lo);
    const double c = clearance(pose, std::min(L * half * 1.001, reach) + margin) - margin;
    const double w = (c / L) * (1.0 - 0x1p-20);
    if (w >= half) continue;
    if (!(w > 0.0)) return false;
    if (mid - w > iv.lo) stack.push_back({iv.lo, mid - w});
    if (mid + w < iv.hi) stack.push_back({mid + w, iv.hi});
  }
  return true;
}

// How far to look for the clearance at one pose: a few body sizes (or a small part of
// the motion) certify as much as any more distant obstacle would let, at a fraction of
// the obstacles visited.
inline double certify_reach(const Body& body, double L) noexcept {
  return std::max(kCertifyReachRho * body.rho, L * kCertifyReachMotion);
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

bool PlanarWorld::footprint_motion_free(const Body& body, const double* a, const double* b,
                                        double clearance) const {
  if (!(clearance > 0.0)) clearance = 0.0;
  if (!state_free(body, a, clearance) || !state_free(body, b, clearance)) return false;
  double turn = motion_turn(a, b);
  if (turn == kPi) {
    // A half turn toward its leading end: certified from that end, so that both ends
    // ask about the same poses, computed alike.
    std::swap(a, b);
    turn = -kPi;
  }
  int evaluations = 0;
  return slide_free(body, a, b[0] - a[0], b[1] - a[1], turn, evaluations, clearance);
}

bool PlanarWorld::slide_free(const Body& body, const double* a, double dx, double dy, double turn,
                             int& evaluations, double clearance) const {
  const double L = std::sqrt(dx * dx + dy * dy) + body.rho * std::fabs(turn);
  if (!std::isfinite(L)) return false;
  if (L == 0.0) return true;
  return certify(
      L, certify_reach(body, L), clearance, evaluations,
      [&](double t, double* pose) {
        pose[0] = a[0] + t * dx;
        pose[1] = a[1] + t * dy;
        pose[2] = wrap_angle(a[2] + t * turn);
      },
      [&](const double* pose) { return pose_free(body, pose); },
      [&](const double* pose, double cap) { return pose_clearance(body, pose, cap); });
}

double PlanarWorld::point_clearance(const Point2& p, double cap) const {
  const Box& w = bounds_;
  const double best =
      std::min({cap, p.x() - w.min_x, w.max_x - p.x(), p.y() - w.min_y, w.max_y - p.y()});
  if (!(best > 0.0)) return 0.0;
  double best2 = best * best;
  const Box at{p.x(), p.x(), p.y(), p.y()};
  const Box reach{p.x() - best, p.x() + best, p.y() - best, p.y() + best};
  obstacles_.visit_box(reach, [&](std::int32_t i) {
    const Polygon& o = obstacles_.obstacles()[static_cast<std::size_t>(i)];
    if (o.is_solid() && box_gap_sq(o.box(), at) >= best2) return false;
    any_edge(o, [&](double ux, double uy, double wx, double wy, const Box& edge) {
      if (box_gap_sq(edge, at) >= best2) return false;
      best2 = std::min(best2, point_segment_sq(p.x(), p.y(), ux, uy, wx, wy));
      return false;
    });
    return best2 <= 0.0;
  });
  return std::min(best, std::sqrt(best2));
}

double PlanarWorld::body_clearance(const Body& body, const double* q, double cap) const {
  switch (body.kind) {
    case Body::kDisc:
      return std::max(0.0, point_clearance(Point2(q[0], q[1]), cap + body.radius) - body.radius);
    case Body::kFootprint:
      return pose_clearance(body, q, cap);
    default:
      return point_clearance(Point2(q[0], q[1]), cap);
  }
}

namespace {

// A piece as the certificate runs it: an arc of curvature 0 (which piece_pose cannot
// place) is the straight drive it is.
MotionPiece runnable(MotionPiece piece) noexcept {
  if (piece.kind == MotionPiece::kArc && piece.curvature == 0.0)
    piece.kind = MotionPiece::kStraight;
  return piece;
}

// The turn a piece makes along its way (0 for a straight drive).
double piece_turn(const MotionPiece& piece) noexcept {
  switch (piece.kind) {
    case MotionPiece::kSpin:
    case MotionPiece::kSlide:
      return piece.turn;
    case MotionPiece::kArc:
      return piece.travel * piece.curvature;
    default:
      return 0.0;
  }
}

bool finite_pose(const double* q) noexcept {
  return std::isfinite(q[0]) && std::isfinite(q[1]) && std::isfinite(q[2]);
}

}  // namespace

bool PlanarWorld::steering_free(const Body& body, const double* a, const Steering& steering,
                                const double* b, double clearance) const {
  if (!finite_pose(a) || !finite_pose(b)) return false;
  if (!(clearance > 0.0)) clearance = 0.0;
  if (!state_free(body, a, clearance) || !state_free(body, b, clearance)) return false;
  const bool footprint = body.kind == Body::kFootprint;
  int evaluations = 0;
  double from[3] = {a[0], a[1], a[2]};
  for (int i = 0; i < steering.count; ++i) {
    const MotionPiece piece = runnable(steering.pieces[static_cast<std::size_t>(i)]);
    const bool last = i + 1 == steering.count;
    // Where the piece ends as computed, and the gap from there to where it is taken to
    // end (b for the last piece, else nothing).
    double end[3];
    piece_pose(from, piece, 1.0, end);
    if (!finite_pose(end)) return false;
    double gap[3] = {0.0, 0.0, 0.0};
    if (last) {
      gap[0] = b[0] - end[0];
      gap[1] = b[1] - end[1];
      gap[2] = shorter_turn(end[2], b[2]);
      std::copy(b, b + 3, end);
    }
    if (piece.kind != MotionPiece::kArc) {
      // A straight drive, a spin or a slide: x, y linear, the heading turning at a
      // proportional rate.
      if (footprint) {
        if (!slide_free(body, from, end[0] - from[0], end[1] - from[1], piece_turn(piece) + gap[2],
                        evaluations, clearance))
          return false;
      } else if (end[0] != from[0] || end[1] != from[1]) {
        const Point2 p(from[0], from[1]), q(end[0], end[1]);
        const double r = body.kind == Body::kDisc ? body.radius : 0.0;
        if (clearance > 0.0            ? !capsule_free(p, q, r + clearance)
            : body.kind == Body::kDisc ? !capsule_free(p, q, body.radius)
                                       : !segment_free(p, q))
          return false;
      }
    } else {
      const double spread = std::sqrt(gap[0] * gap[0] + gap[1] * gap[1]);
      const double L =
          footprint ? std::fabs(piece.travel) * (1.0 + body.rho * std::fabs(piece.curvature)) +
                          spread + body.rho * std::fabs(gap[2])
                    : std::fabs(piece.travel) + spread;
      if (!std::isfinite(L)) return false;
      if (L > 0.0) {
        const double* start = from;
        const bool free = certify(
            L, certify_reach(body, L), clearance, evaluations,
            [&](double t, double* pose) {
              piece_pose(start, piece, t, pose);
              pose[0] += t * gap[0];
              pose[1] += t * gap[1];
              pose[2] = wrap_angle(pose[2] + t * gap[2]);
            },
            [&](const double* pose) { return state_free(body, pose); },
            [&](const double* pose, double cap) { return body_clearance(body, pose, cap); });
        if (!free) return false;
      }
    }
    std::copy(end, end + 3, from);
  }
  return true;
}

bool PlanarWorld::motion_free(const Body& body, const MotionModel& model, const double* a,
                              const double* b, double clearance) const {
  if (model.kind == MotionModel::kHolonomic) return motion_free(body, a, b, clearance);
  if (!finite_pose(a) || !finite_pose(b)) return false;
  // A symmetric motion is computed from its canonical end, so that both directions
  // are one set of poses, evaluated alike.
  if (model.symmetric() && pose_precedes(b, a)) std::swap(a, b);
  return steering_free(body, a, steer(model, body.rho, a, b), b, clearance);
}

void PlanarWorld::motions_free(const Body& body, const MotionModel& model, const double* a,
                               const double* b, std::size_t n, bool* out, double clearance) const {
  const auto d = static_cast<std::size_t>(model.kind == MotionModel::kHolonomic ? body.dim() : 3);
  for (std::size_t i = 0; i < n; ++i) {
    poll_interruption();  // a motion's certificate costs far more than the poll
    out[i] = motion_free(body, model, a + d * i, b + d * i, clearance);
  }
}

bool PlanarWorld::state_free(const Body& body, const double* q, double clearance) const {
  if (clearance > 0.0) {
    // A point keeping clearance c is a disc of radius c; a disc of radius r one of r + c.
    switch (body.kind) {
      case Body::kDisc:
        return disc_free(Point2(q[0], q[1]), body.radius + clearance);
      case Body::kFootprint:
        return pose_free(body, q) && pose_clearance(body, q, clearance) >= clearance;
      default:
        return disc_free(Point2(q[0], q[1]), clearance);
    }
  }
  switch (body.kind) {
    case Body::kDisc:
      return disc_free(Point2(q[0], q[1]), body.radius);
    case Body::kFootprint:
      return pose_free(body, q);
    default:
      return point_free(Point2(q[0], q[1]));
  }
}

bool PlanarWorld::motion_free(const Body& body, const double* a, const double* b,
                              double clearance) const {
  if (clearance > 0.0) {
    switch (body.kind) {
      case Body::kDisc:
        return capsule_free(Point2(a[0], a[1]), Point2(b[0], b[1]), body.radius + clearance);
      case Body::kFootprint:
        return footprint_motion_free(body, a, b, clearance);
      default:
        return capsule_free(Point2(a[0], a[1]), Point2(b[0], b[1]), clearance);
    }
  }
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
  states_free(body, q, n, body.dim(), out);
}

void PlanarWorld::states_free(const Body& body, const double* q, std::size_t n, int stride,
                              bool* out, double clearance) const {
  const auto d = static_cast<std::size_t>(stride);
  for (std::size_t i = 0; i < n; ++i) out[i] = state_free(body, q + d * i, clearance);
}

void PlanarWorld::motions_free(const Body& body, const double* a, const double* b, std::size_t n,
                               bool* out, double clearance) const {
  const auto d = static_cast<std::size_t>(body.dim());
  for (std::size_t i = 0; i < n; ++i) {
    poll_interruption();  // a motion's certificate costs far more than the poll
    out[i] = motion_free(body, a + d * i, b + d * i, clearance);
  }
}

}  // namespace brimquell
