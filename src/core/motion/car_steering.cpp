/*
 * Carries the car solvers into and out of their unit frame. A solver calls unit_frame first,
 * builds words there with the help of polar, and hands the shortest to word_steering with the same
 * turning radius, which scales it back to metres.
 */
#include "core/motion/car_steering.hpp"

#include <cmath>

#include "core/robot/se2.hpp"

namespace brimquell {
namespace car {

Frame unit_frame(double turning_radius, const double* a, const double* b) noexcept {
  const double dx = b[0] - a[0], dy = b[1] - a[1];
  const double c = std::cos(a[2]), s = std::sin(a[2]);
  Frame f;
  // The offset is turned by minus a's heading: with a facing +y and b one radius further along +y,
  // this gives x = 1, y = 0.
  f.x = (c * dx + s * dy) / turning_radius;
  f.y = (c * dy - s * dx) / turning_radius;
  f.phi = wrap_angle(b[2] - a[2]);
  return f;
}

double Word::length() const noexcept {
  double sum = 0.0;
  for (int i = 0; i < count; ++i) sum += std::fabs(travel[static_cast<std::size_t>(i)]);
  return sum;
}

Steering word_steering(double turning_radius, const Word& word) noexcept {
  Steering s;
  int last_letter = 2;  // no letter yet
  bool last_back = false;
  for (int i = 0; i < word.count; ++i) {
    const int letter = word.letter[static_cast<std::size_t>(i)];
    const double t = word.travel[static_cast<std::size_t>(i)];
    if (!(std::fabs(t) >= kTolerance)) continue;
    const bool back = t < 0.0;
    const double metres = t * turning_radius;
    // Skipped letters leave last_letter alone, so left 0.5, straight 0, left 0.25 at radius 2
    // become one arc of 1.5 m. A change of direction still starts a new piece.
    if (s.count > 0 && letter == last_letter && back == last_back) {
      s.pieces[static_cast<std::size_t>(s.count - 1)].travel += metres;
      continue;
    }
    MotionPiece p;
    p.travel = metres;
    if (letter == 0) {
      p.kind = MotionPiece::kStraight;
    } else {
      p.kind = MotionPiece::kArc;
      p.curvature = letter / turning_radius;
    }
    s.pieces[static_cast<std::size_t>(s.count++)] = p;
    last_letter = letter;
    last_back = back;
  }
  for (int i = 0; i < s.count; ++i)
    s.length += std::fabs(s.pieces[static_cast<std::size_t>(i)].travel);
  return s;
}

Polar polar(double x, double y) noexcept {
  Polar p;
  p.length = std::hypot(x, y);
  if (p.length >= kTolerance) {
    p.angle = std::atan2(y, x);
  } else {
    p.length = 0.0;
  }
  return p;
}

}  // namespace car
}  // namespace brimquell
