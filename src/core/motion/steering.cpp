/*
 * Turns a pair of poses into a short list of signed motion pieces and plays such a list back as
 * poses. steer picks the routine for the model through steer_one_way, sometimes from the far end
 * with the result run through reversed. steering_pose then walks the list, spending distance by
 * piece_length and chaining poses by piece_pose, so the length a steering routine stores has to
 * agree with the sum of piece_length over its pieces. No state is kept between calls.
 */
#include "core/motion/steering.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/motion/car_steering.hpp"
#include "core/robot/se2.hpp"

namespace brimquell {
namespace {

double checked_radius(double r) {
  // Written as a negated conjunction so that NaN is refused along with infinities, zero and
  // negative radii.
  if (!(std::isfinite(r) && r > 0.0))
    throw std::invalid_argument("a turning radius must be positive and finite");
  return r;
}

void push(Steering& s, const MotionPiece& piece) {
  // The index is not checked: the caller keeps count below the five slots of pieces. A slide uses
  // one, a differential drive at most three.
  s.pieces[static_cast<std::size_t>(s.count++)] = piece;
}

MotionPiece spin(double turn) {
  MotionPiece p;
  p.kind = MotionPiece::kSpin;
  p.turn = turn;
  return p;
}

// The turn of a spin on the spot from heading `from` to heading `to`: the shorter
// turn, and a half turn the way motion_turn takes it between the two poses at one
// place, so that a spin and its reverse sweep the same headings.
double spin_turn(double from, double to) noexcept {
  const double a[3] = {0.0, 0.0, from}, b[3] = {0.0, 0.0, to};
  return motion_turn(a, b);
}

Steering steer_holonomic(double rho, const double* a, const double* b) {
  Steering s;
  // Headings are compared wrapped, so equal poses written with different turns still give no
  // pieces and length 0.
  if (a[0] == b[0] && a[1] == b[1] && wrap_angle(a[2]) == wrap_angle(b[2])) return s;
  MotionPiece p;
  p.kind = MotionPiece::kSlide;
  p.dx = b[0] - a[0];
  p.dy = b[1] - a[1];
  p.turn = motion_turn(a, b);
  push(s, p);
  s.length = se2_distance(a, b, rho);
  return s;
}

// Turn to face b (or, with `reverse`, to face away from it when that turns less in
// all), drive, turn to b's heading.
Steering steer_diff_drive(bool reverse, double rho, const double* a, const double* b) {
  Steering s;
  const double dx = b[0] - a[0], dy = b[1] - a[1];
  const double d = std::sqrt(dx * dx + dy * dy);
  // With no direction to face, atan2(0, 0) would yield heading 0 and add a detour through it; a
  // single spin between the two headings is enough.
  if (d == 0.0) {
    const double t = spin_turn(a[2], b[2]);
    if (t != 0.0) {
      push(s, spin(t));
      s.length = rho * std::fabs(t);
    }
    return s;
  }
  double heading = std::atan2(dy, dx);
  double first = spin_turn(a[2], heading), last = spin_turn(heading, b[2]);
  double travel = d;
  if (reverse) {
    const double away = wrap_angle(heading + kPi);
    const double first_r = spin_turn(a[2], away), last_r = spin_turn(away, b[2]);
    // Strictly less, so a tie keeps driving forward. From (0, 0, 0) to (-1, 0, 0), forward needs
    // two half turns, while facing away needs none, so the robot backs up with travel -1 and
    // length 1.
    if (std::fabs(first_r) + std::fabs(last_r) < std::fabs(first) + std::fabs(last)) {
      first = first_r;
      last = last_r;
      travel = -d;
    }
  }
  if (first != 0.0) push(s, spin(first));
  MotionPiece drive;
  drive.kind = MotionPiece::kStraight;
  drive.travel = travel;
  push(s, drive);
  if (last != 0.0) push(s, spin(last));
  s.length = rho * std::fabs(first) + d + rho * std::fabs(last);
  return s;
}

Steering steer_one_way(const MotionModel& model, double rho, const double* a, const double* b) {
  switch (model.kind) {
    case MotionModel::kDiffDrive:
      return steer_diff_drive(model.reverse, rho, a, b);
    case MotionModel::kDubins:
      return steer_dubins(model.turning_radius, a, b);
    case MotionModel::kReedsShepp:
      return steer_reeds_shepp(model.turning_radius, a, b);
    default:
      return steer_holonomic(rho, a, b);
  }
}

}  // namespace

MotionModel MotionModel::dubins(double turning_radius) {
  return MotionModel{kDubins, checked_radius(turning_radius), false};
}

MotionModel MotionModel::reeds_shepp(double turning_radius) {
  // The reverse flag stays false because only the differential drive reads it; symmetric() accepts
  // this model by its kind alone.
  return MotionModel{kReedsShepp, checked_radius(turning_radius), false};
}

bool pose_precedes(const double* a, const double* b) noexcept {
  // Exact comparison without a tolerance: of two differing poses the same one comes first
  // whichever way they are passed, which steer relies on. Equal poses precede each other in
  // neither order.
  if (a[0] != b[0]) return a[0] < b[0];
  if (a[1] != b[1]) return a[1] < b[1];
  return wrap_angle(a[2]) < wrap_angle(b[2]);
}

Steering reversed(const Steering& steering) noexcept {
  Steering r;
  r.count = steering.count;
  r.length = steering.length;
  for (int i = 0; i < steering.count; ++i) {
    // Pieces are taken last to first and their signed amounts negated. Curvature stays, since the
    // circle is the same and the heading change, travel * curvature, already flips with travel. A
    // spin of 0.5 then a drive of 2 becomes a drive of -2 then a spin of -0.5.
    MotionPiece p = steering.pieces[static_cast<std::size_t>(steering.count - 1 - i)];
    p.travel = -p.travel;
    p.turn = -p.turn;
    p.dx = -p.dx;
    p.dy = -p.dy;
    r.pieces[static_cast<std::size_t>(i)] = p;
  }
  return r;
}

Steering steer(const MotionModel& model, double rho, const double* a, const double* b) {
  // Holonomic motions are symmetric by construction (motion_turn); the others are
  // computed from the end that comes first.
  if (model.kind != MotionModel::kHolonomic && model.symmetric() && pose_precedes(b, a))
    return reversed(steer_one_way(model, rho, b, a));
  return steer_one_way(model, rho, a, b);
}

double piece_length(const MotionPiece& piece, double rho) noexcept {
  switch (piece.kind) {
    case MotionPiece::kSpin:
      return rho * std::fabs(piece.turn);
    case MotionPiece::kStraight:
    case MotionPiece::kArc:
      return std::fabs(piece.travel);
    default:
      return std::sqrt(piece.dx * piece.dx + piece.dy * piece.dy) + rho * std::fabs(piece.turn);
  }
}

void piece_pose(const double* from, const MotionPiece& piece, double t, double* out) noexcept {
  // Copied before anything is written, so from and out may be the same array.
  const double x = from[0], y = from[1], theta = from[2];
  switch (piece.kind) {
    case MotionPiece::kSpin:
      out[0] = x;
      out[1] = y;
      out[2] = wrap_angle(theta + t * piece.turn);
      return;
    case MotionPiece::kStraight: {
      const double s = t * piece.travel;
      out[0] = x + s * std::cos(theta);
      out[1] = y + s * std::sin(theta);
      out[2] = wrap_angle(theta);
      return;
    }
    case MotionPiece::kArc: {
      // Along the circle of signed radius 1 / curvature about the centre to the left
      // of the heading (right for negative curvature).
      const double s = t * piece.travel;
      const double phi = s * piece.curvature;
      // Needs a non-zero curvature; straight drives have their own kind. With heading 0, curvature
      // 0.5 and travel pi, the full piece has phi = pi/2 and r = 2, ending 2 ahead and 2 to the
      // left.
      const double r = 1.0 / piece.curvature;
      out[0] = x + r * (std::sin(theta + phi) - std::sin(theta));
      out[1] = y - r * (std::cos(theta + phi) - std::cos(theta));
      out[2] = wrap_angle(theta + phi);
      return;
    }
    default:
      out[0] = x + t * piece.dx;
      out[1] = y + t * piece.dy;
      out[2] = wrap_angle(theta + t * piece.turn);
      return;
  }
}

void steering_pose(const double* a, const Steering& steering, double rho, double s,
                   double* out) noexcept {
  double at[3] = {a[0], a[1], a[2]};
  // In this argument order a NaN distance also becomes 0.
  s = std::max(0.0, s);
  for (int i = 0; i < steering.count; ++i) {
    const MotionPiece& piece = steering.pieces[static_cast<std::size_t>(i)];
    const double len = piece_length(piece, rho);
    const bool last = i + 1 == steering.count;
    // The last piece takes whatever distance remains, so rounding in the subtractions cannot run
    // past the end. With rho 0.5, a spin of 2 and a drive of 4, s = 3 leaves 2 after the spin and
    // stops halfway along the drive.
    if (s <= len || last) {
      // A piece of zero length, such as a spin when rho is 0, is applied whole instead of dividing
      // by zero.
      const double t = len > 0.0 ? std::min(1.0, s / len) : 1.0;
      piece_pose(at, piece, t, out);
      return;
    }
    s -= len;
    double next[3];
    piece_pose(at, piece, 1.0, next);
    std::copy(next, next + 3, at);
  }
  // Reached only when there are no pieces; the start pose is returned with its heading as given,
  // not wrapped.
  std::copy(at, at + 3, out);
}

}  // namespace brimquell
