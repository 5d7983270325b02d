// SE(2): angles wrapped into [-pi, pi), the shorter turn between two headings (and the
// way of a half turn, which has none), poses moved along a straight motion, and the
// metric of poses: the Euclidean distance of the positions plus rho times the absolute
// shorter turn.
#pragma once

#include <cmath>

namespace brimquell {

inline constexpr double kPi = 3.14159265358979323846;
inline constexpr double kTwoPi = 2.0 * kPi;

// theta wrapped into [-pi, pi).
inline double wrap_angle(double theta) noexcept {
  if (theta >= -kPi && theta < kPi) return theta;
  double t = std::fmod(theta + kPi, kTwoPi);
  if (t < 0.0) t += kTwoPi;
  t -= kPi;
  return t >= kPi ? -kPi : (t < -kPi ? -kPi : t);
}

// The shorter signed turn from heading a to heading b, in [-pi, pi).
inline double shorter_turn(double a, double b) noexcept { return wrap_angle(b - a); }

// The distance of two poses (x, y, theta): |position difference| + rho * |turn|.
inline double se2_distance(const double* a, const double* b, double rho) noexcept {
  const double dx = b[0] - a[0], dy = b[1] - a[1];
  return std::sqrt(dx * dx + dy * dy) + rho * std::fabs(shorter_turn(a[2], b[2]));
}

// A half turn (headings pi apart, so that the shorter turn is -pi from one end or the
// other: b - a and a - b may round apart) has no shorter way round, and the shorter
// turn alone would take it clockwise from whichever end it starts at: from b the other
// way round than from a. Its motion is fixed by its ends instead: it keeps off the
// seam at +-pi, sweeping the headings between the two wrapped ones, clockwise from the
// leading end (the higher wrapped heading; equal ones, which no half turn has, are
// ordered by x, y and the heading as given). So the motion from a to b and the one
// from b to a are one set of poses.
inline bool leads_half_turn(const double* a, const double* b) noexcept {
  const double ta = wrap_angle(a[2]), tb = wrap_angle(b[2]);
  if (ta != tb) return ta > tb;
  if (a[0] != b[0]) return a[0] > b[0];
  if (a[1] != b[1]) return a[1] > b[1];
  return a[2] > b[2];
}

// The signed turn of the motion from pose a to pose b: the shorter turn, and for a half
// turn -pi from its leading end and pi toward it.
inline double motion_turn(const double* a, const double* b) noexcept {
  const double turn = shorter_turn(a[2], b[2]);
  if (turn != -kPi && shorter_turn(b[2], a[2]) != -kPi) return turn;
  return leads_half_turn(a, b) ? -kPi : kPi;
}

// The pose at parameter s in [0, 1] of the motion from a to b: x, y linear, theta
// along motion_turn (the shorter turn), wrapped.
inline void se2_interpolate(const double* a, const double* b, double s, double* out) noexcept {
  out[0] = a[0] + s * (b[0] - a[0]);
  out[1] = a[1] + s * (b[1] - a[1]);
  out[2] = wrap_angle(a[2] + s * motion_turn(a, b));
}

}  // namespace brimquell
