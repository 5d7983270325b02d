// PlanarWorld: a rectangle of the plane with polygon obstacles, answering whether
// points and straight segments are free with the exact predicates (ObstacleSet).
#pragma once

#include <cstddef>
#include <vector>

#include "core/geometry/polygon.hpp"
#include "core/motion/steering.hpp"
#include "core/robot/body.hpp"
#include "core/world/obstacle_set.hpp"

namespace brimquell {

class PlanarWorld {
 public:
  // Keeps copies of `obstacles`. `bounds` must be finite with min <= max (else
  // std::invalid_argument); the obstacles are taken as given.
  PlanarWorld(std::vector<Polygon> obstacles, const Box& bounds);

  const std::vector<Polygon>& obstacles() const noexcept { return obstacles_.obstacles(); }
  const Box& bounds() const noexcept { return bounds_; }

  // In the closed bounds and in no obstacle's occupied region (inside_polygon).
  bool point_free(const Point2& p) const noexcept {
    return in_bounds(p) && !obstacles_.contains(p);
  }
  // Both ends in the closed bounds (so the whole segment is) and
  // segment_intersects_polygon is 0 for every obstacle: touching counts as blocked.
  bool segment_free(const Point2& a, const Point2& b) const noexcept {
    return in_bounds(a) && in_bounds(b) && !obstacles_.meets(Segment2(a, b));
  }
  // The lowest index of an obstacle whose occupied region holds p, or -1.
  int obstacle_at(const Point2& p) const noexcept { return obstacles_.first_containing(p); }

  // Array forms over n points (x, y interleaved) or n segments (ax, ay, bx, by per
  // segment); out receives one answer per entry.
  void points_free(const double* xy, std::size_t n, bool* out) const noexcept;
  void segments_free(const double* abxy, std::size_t n, bool* out) const noexcept;

  // Bodies (world/body_queries.cpp). A body must lie strictly inside the bounds; the
  // point rules for solid and hollow obstacles hold for its centre.
  //
  // A disc is free when its centre is free and every obstacle edge lies at a distance
  // of at least r from it (a tangent disc is free).
  bool disc_free(const Point2& c, double r) const noexcept;
  // The straight motion of a disc: the segment is free as a point's motion and every
  // obstacle edge lies at least r from it (the capsule test).
  bool capsule_free(const Point2& a, const Point2& b, double r) const noexcept;
  // A footprint placed at (x, y, theta) neither crosses, touches, contains nor lies in
  // any obstacle's occupied region.
  bool pose_free(const Body& body, const double* pose) const;
  // The distance from the footprint placed at a free pose to the nearest obstacle
  // edge or side of the bounds, or `cap` when that is nearer (obstacles farther than
  // cap are not visited).
  double pose_clearance(const Body& body, const double* pose, double cap) const;
  // The motion from pose a to pose b (x, y linear, theta along the shorter turn; a half
  // turn keeps off the seam at +-pi, the same poses from either end: motion_turn),
  // certified: true only when every pose along it is free. Each evaluation at a pose
  // of clearance c certifies the parameters within c / L of it, where L bounds how far
  // any point of the body moves per unit of parameter; what kMaxCertifyEvaluations
  // evaluations do not certify counts as blocked.
  // With `clearance` > 0 every pose along it keeps that clearance (pose_clearance),
  // certified by evaluations whose clearance exceeds it: one with excess e = clearance
  // at the pose - `clearance` certifies the parameters within e / L of it.
  bool footprint_motion_free(const Body& body, const double* a, const double* b,
                             double clearance = 0.0) const;

  // The distance from point p to the nearest obstacle edge or side of the bounds, or
  // `cap` when that is nearer (obstacles farther than cap are not visited); 0 outside
  // the bounds. Meaningful as a certificate only at a free point.
  double point_clearance(const Point2& p, double cap) const;

  // A configuration (dim() values) of `body` is free / a straight motion between two
  // is free: the point, disc or footprint test above. A point's or a disc's test reads
  // x and y only, so poses (x, y, theta) serve as configurations of any body.
  //
  // Every query from here on takes a `clearance` c (default 0: the tests above, as
  // they are). With c > 0 the body must keep a distance of at least c from every
  // obstacle edge and from the sides of the bounds, at the state or all along the
  // motion: a point is the disc of radius c, a disc of radius r that of radius r + c
  // (their straight motions capsules of that radius, exact); a footprint's pose needs
  // pose_clearance >= c, its motions are certified by the excess of the clearance over
  // c. A value that is not > 0 (NaN included) counts as 0.
  bool state_free(const Body& body, const double* q, double clearance = 0.0) const;
  bool motion_free(const Body& body, const double* a, const double* b,
                   double clearance = 0.0) const;
  // Array forms over n configurations (dim() values each, interleaved; the first takes
  // `stride` values each, at least dim(), of which it reads the first dim()).
  void states_free(const Body& body, const double* q, std::size_t n, bool* out) const;
  void states_free(const Body& body, const double* q, std::size_t n, int stride, bool* out,
                   double clearance = 0.0) const;
  void motions_free(const Body& body, const double* a, const double* b, std::size_t n, bool* out,
                    double clearance = 0.0) const;

  // The motion of `model` from pose a to pose b (3 values each, for any body; a point
  // and a disc ignore theta for collisions), certified: true only when every pose along
  // steer(model, body.rho, a, b) is free. A holonomic model is the straight motion
  // above, exactly (configurations of dim() values). For a symmetric model the
  // steering is computed from the end that pose_precedes, so that a -> b and b -> a ask
  // about the same poses and get the same answer. The car models' steering may throw.
  bool motion_free(const Body& body, const MotionModel& model, const double* a, const double* b,
                   double clearance = 0.0) const;
  // Array form over n motions (holonomic: dim() values per configuration, else 3).
  // Both array forms run the thread's interruption check before every motion.
  void motions_free(const Body& body, const MotionModel& model, const double* a, const double* b,
                    std::size_t n, bool* out, double clearance = 0.0) const;
  // Whether every pose of `steering`, run from pose a and ending at pose b, is free.
  // The pieces start at a, each where the previous one ends; the last one is taken to
  // end at b exactly (the gap its computed end leaves, a rounding, is spread along it).
  // Straight drives and spins use the exact tests (a point's segment, a disc's
  // capsule, a footprint's certified straight motion); arcs are certified by
  // clearance: an evaluation at a pose of clearance c certifies the arc parameters
  // within c / L of it, L bounding how far any point of the body moves per unit of
  // parameter (|travel| * (1 + rho * |curvature|); |travel| for a point's or a disc's
  // centre). kMaxCertifyEvaluations evaluations at most for the whole steering; what
  // they do not certify counts as blocked. With `clearance` c > 0 the straight pieces
  // of a point or a disc are capsules of radius c (r + c), the others are certified by
  // the excess of the clearance over c.
  bool steering_free(const Body& body, const double* a, const Steering& steering, const double* b,
                     double clearance = 0.0) const;

 private:
  // The certified straight motion of a footprint from pose a by (dx, dy) and `turn`
  // (ends not tested), counting its evaluations in `evaluations`.
  bool slide_free(const Body& body, const double* a, double dx, double dy, double turn,
                  int& evaluations, double clearance) const;
  // The clearance of `body` at q (a pose for a footprint, x and y for the others), or
  // `cap` when that is nearer.
  double body_clearance(const Body& body, const double* q, double cap) const;

  bool in_bounds(const Point2& p) const noexcept {
    return p.x() >= bounds_.min_x && p.x() <= bounds_.max_x && p.y() >= bounds_.min_y &&
           p.y() <= bounds_.max_y;
  }

  ObstacleSet obstacles_;
  Box bounds_;
};

// Whether the ring `points` (m rows, closing from the last back to the first) is
// simple as the core's predicates see it, at their absolute tolerance: no two
// non-adjacent edges meet (segments_intersect, the edge of lower index first), and no
// two adjacent edges overlap folding back. A degenerate edge (squared length below
// kEpsilon) makes it not simple. Only pairs of edges whose boxes, widened by a margin
// far above the tolerance, overlap are tested (a sweep over the edges sorted by x), so
// it takes O(m log m) for rings whose edges are short against the ring, as drawn
// outlines are; O(m^2) at worst.
bool ring_is_simple(const PolygonPoints& points);

// The verdicts of check_ring.
enum RingCheck : int {
  kRingSimple = 0,
  // Not simple at a tolerance relative to the ring's size.
  kRingNotSimple = 1,
  // Simple relative to its size, but with an edge shorter than the core's tolerance on
  // squared lengths (2^-52: edges under about 1.5e-8 units), which its predicates take
  // for a point.
  kRingTooSmall = 2,
  // Squared distances between its vertices overflow.
  kRingTooLarge = 3,
};

// Checks a ring with finite coordinates: first whether it is simple on coordinates
// relative to its box (moved to its lower corner; a ring smaller than 1/2 scaled up
// exactly by a power of two to an extent in [0.5, 1), so that the tolerance is
// relative to its size, never coarser than the core's); then whether the core can
// represent it as given: every edge a segment at the core's absolute tolerance and
// squared distances finite. (The core then sees it as the simple ring it is wherever
// it is queried at a scale above its tolerance; see the README.)
int check_ring(const PolygonPoints& points);

}  // namespace brimquell
