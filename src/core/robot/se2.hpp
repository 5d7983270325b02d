// SE(2): angles wrapped into [-pi, pi), the shorter turn between two headings, poses
// moved along a straight motion, and the metric of poses: the Euclidean distance of
// the positions plus rho times the absolute shorter turn.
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

// The pose at parameter s in [0, 1] of the motion from a to b: x, y linear, theta
// along the shorter turn, wrapped.
inline void se2_interpolate(const double* a, const double* b, double s, double* out) noexcept {
  out[0] = a[0] + s * (b[0] - a[0]);
  out[1] = a[1] + s * (b[1] - a[1]);
  out[2] = wrap_angle(a[2] + s * shorter_turn(a[2], b[2]));
}

}  // namespace brimquell
