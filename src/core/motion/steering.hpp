// Motion models: how a robot moves between two poses (x, y, theta), and the shortest
// such motion (its steering).
//
// - Holonomic: the position moves straight and the heading turns the shorter way at a
//   proportional rate (se2_interpolate); its length is the SE(2) distance.
// - DiffDrive: turn on the spot to face the goal position, drive straight, turn on the
//   spot to the goal heading; with `reverse` it may drive backwards instead (facing
//   away), whichever turns less. Its length is rho * |first turn| + straight length +
//   rho * |last turn|.
// - Dubins: forward only, curvature at most 1 / turning_radius: the shortest of the
//   six words LSL, RSR, LSR, RSL, RLR, LRL.
// - ReedsShepp: forward and backward, curvature at most 1 / turning_radius: the
//   shortest of the 48 words of the Reeds-Shepp families. Dubins and ReedsShepp
//   lengths are the metres the reference point travels.
//
// A motion is a sequence of pieces, each moving the pose on from where the previous
// ended; the same two poses always give the same pieces (ties between words resolve
// by a fixed order: the first word of least length). For a symmetric model the motion
// from b to a is the one from a to b run backwards, pieces reversed: both are computed
// from the end that comes first in pose_precedes, so that they are one set of poses.
#pragma once

#include <array>
#include <cstdint>

namespace brimquell {

struct MotionModel {
  enum Kind : int { kHolonomic = 0, kDiffDrive = 1, kDubins = 2, kReedsShepp = 3 };

  Kind kind = kHolonomic;
  double turning_radius = 0.0;  // Dubins, ReedsShepp
  bool reverse = false;         // DiffDrive: may drive backwards

  static MotionModel holonomic() noexcept { return MotionModel{}; }
  static MotionModel diff_drive(bool reverse) noexcept {
    return MotionModel{kDiffDrive, 0.0, reverse};
  }
  // Both throw std::invalid_argument for a radius that is not positive and finite.
  static MotionModel dubins(double turning_radius);
  static MotionModel reeds_shepp(double turning_radius);

  // Whether the motion from b to a is the motion from a to b run backwards (so that
  // roadmap edges hold in both directions at one cost).
  bool symmetric() const noexcept {
    return kind == kHolonomic || kind == kReedsShepp || (kind == kDiffDrive && reverse);
  }
  // The rho of the SE(2) metric that orders neighbours for this model and a body of
  // turning radius `body_rho`: the body's own, or the turning radius of a car (a
  // change of heading costs a car about that many metres per radian).
  double neighbor_rho(double body_rho) const noexcept {
    return kind == kDubins || kind == kReedsShepp ? turning_radius : body_rho;
  }
};

struct MotionPiece {
  enum Kind : std::int32_t {
    // Holonomic: x, y move by (dx, dy) linearly while the heading turns by `turn`
    // (motion_turn of the ends) at a proportional rate.
    kSlide = 0,
    // Turn on the spot by `turn` radians (counter-clockwise positive).
    kSpin = 1,
    // Drive `travel` metres along the heading (negative: backwards), `curvature` 0.
    kStraight = 2,
    // Drive `travel` metres (negative: backwards) along a circle of signed
    // `curvature` (positive: turning left, counter-clockwise, when driving forward).
    // The heading changes by travel * curvature.
    kArc = 3,
  };
  Kind kind = kSlide;
  double travel = 0.0;        // kStraight, kArc: signed metres
  double curvature = 0.0;     // kArc: signed 1 / radius
  double turn = 0.0;          // kSpin, kSlide: signed radians
  double dx = 0.0, dy = 0.0;  // kSlide
};

struct Steering {
  std::array<MotionPiece, 5> pieces{};
  int count = 0;  // 0 when the two poses are equal
  // The model's distance: Holonomic the SE(2) distance |dxy| + rho * |motion_turn|;
  // DiffDrive rho * |spins| + |straight|; Dubins and ReedsShepp the metres travelled.
  double length = 0.0;
};

// The shortest motion of `model` from pose a to pose b, for a body whose points lie
// at most `rho` from its turning point (the spins' and slides' price per radian).
// Poses are (x, y, theta), theta in any range (taken modulo a full turn). The ends
// of the pieces land on b up to rounding: callers that need b exactly take b itself
// as the end.
Steering steer(const MotionModel& model, double rho, const double* a, const double* b);

// The order that picks the end a symmetric motion is computed from: x, then y, then
// the wrapped heading.
bool pose_precedes(const double* a, const double* b) noexcept;

// The steering run backwards: from its end to its start.
Steering reversed(const Steering& steering) noexcept;

// The length of each piece by the model's distance (rho * |turn| for spins, |travel|
// for drives, the SE(2) distance for slides).
double piece_length(const MotionPiece& piece, double rho) noexcept;

// The pose reached from `from` after the fraction t in [0, 1] of `piece` (theta
// wrapped into [-pi, pi)).
void piece_pose(const double* from, const MotionPiece& piece, double t, double* out) noexcept;

// The pose at distance s (by piece_length, clamped to [0, steering.length]) along the
// motion from a; at s = steering.length it is b as the pieces reach it.
void steering_pose(const double* a, const Steering& steering, double rho, double s,
                   double* out) noexcept;

// Driving direction of a piece: +1 forward, -1 backward, 0 for spins and slides.
inline int piece_direction(const MotionPiece& piece) noexcept {
  if (piece.kind == MotionPiece::kStraight || piece.kind == MotionPiece::kArc)
    return piece.travel < 0.0 ? -1 : 1;
  return 0;
}

}  // namespace brimquell
