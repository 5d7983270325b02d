// The shortest curves of bounded curvature between two poses, for the car models of
// steer(): Dubins (forward only, dubins.cpp) and Reeds-Shepp (forward and backward,
// reeds_shepp.cpp). Each is computed from a to b as given (steer() picks the end of a
// symmetric motion).
//
// Both work in the unit frame of a: b seen from a's position and heading, in units of
// the turning radius (car_frame). There a word is up to five letters, each a left or
// right arc of the unit circle or a straight, with a signed travel (radians for arcs,
// units for straights; negative: backwards); car_steering turns the chosen word back
// into pieces in metres.
#pragma once

#include <array>

#include "core/motion/steering.hpp"

namespace brimquell {

Steering steer_dubins(double turning_radius, const double* a, const double* b);
Steering steer_reeds_shepp(double turning_radius, const double* a, const double* b);

namespace car {

// Travels (in units of the turning radius) below this count as none: a word's pieces
// this short are left out, and an arc this close to a full turn is no turn. Far above
// the rounding of the unit frame's formulas (about 1e-15), far below any motion a
// planner means.
inline constexpr double kTolerance = 1e-10;

// Pose b in the unit frame of pose a: a at the origin heading along +x, lengths
// divided by the turning radius.
struct Frame {
  double x = 0.0, y = 0.0, phi = 0.0;
};
Frame unit_frame(double turning_radius, const double* a, const double* b) noexcept;

// A word of the unit frame: letter +1 a left arc, -1 a right arc, 0 a straight.
struct Word {
  std::array<int, 5> letter{};
  std::array<double, 5> travel{};
  int count = 0;

  void add(int l, double t) noexcept {
    letter[static_cast<std::size_t>(count)] = l;
    travel[static_cast<std::size_t>(count)] = t;
    ++count;
  }
  double length() const noexcept;
};

// The pieces of `word` in metres: pieces shorter than kTolerance left out, and
// neighbours that are then one arc (or one straight) driven one way joined, so that
// two poses of one arc steer as that arc. Its length is the sum of |travel|.
Steering word_steering(double turning_radius, const Word& word) noexcept;

// The polar form of (x, y): its length and angle; a length below kTolerance counts as
// none, at angle 0 (the angle of a vector of rounding errors means nothing).
struct Polar {
  double length = 0.0, angle = 0.0;
};
Polar polar(double x, double y) noexcept;

}  // namespace car
}  // namespace brimquell
