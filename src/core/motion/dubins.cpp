// Dubins steering: the shortest forward-only curve of curvature at most 1 / R between
// two poses is one of the six words LSL, RSR, LSR, RSL, RLR, LRL (arcs L, R of radius
// R, straights S). Each is solved in the unit frame of a (car_steering.hpp) through the
// centres of its circles: a pose (p, h) has its left circle's centre at
// p + (-sin h, cos h) and its right circle's at p + (sin h, -cos h). The start's
// circles are (0, 1) and (0, -1), the goal's (x - sin phi, y + cos phi) and
// (x + sin phi, y - cos phi).
//
// - Two circles turning the same way are joined by their outer tangent: parallel to
//   the line of centres, as long as the centres are apart.
// - A left and a right circle by an inner tangent: with the centres D apart and the
//   straight of length u along heading h, the centres differ by u (cos h, sin h) plus
//   or minus 2 (sin h, -cos h), so u = sqrt(D^2 - 4) and h is the centres' angle
//   turned by atan2(2, u) (to the left for LSR, to the right for RSL).
// - Three arcs: the middle circle touches both end circles (centres 2 apart), so it
//   lies on either side of the end centres' line, at the angle acos(D / 4) from it;
//   where two circles touch, the heading is the centres' angle turned a quarter turn.
//
// Every arc is driven forward, its travel the heading change taken the arc's way
// round, in [0, 2 pi) (an arc within kTolerance of a full turn is none). Of the words
// (the three-arc words with both middle circles, the long middle arc first) the first
// of least length wins, in the order above.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/motion/car_steering.hpp"
#include "core/robot/se2.hpp"

namespace brimquell {
namespace {

using car::Word;

// The travel of a forward arc that turns the heading by `turn` its own way round.
double arc(double turn) noexcept {
  double r = std::fmod(turn, kTwoPi);
  if (r < 0.0) r += kTwoPi;
  return r >= kTwoPi - car::kTolerance ? 0.0 : r;
}

Word three(int first, double t, int middle, double u, int last, double v) noexcept {
  Word w;
  w.add(first, t);
  w.add(middle, u);
  w.add(last, v);
  return w;
}

// The word of two same-way circles joined by their outer tangent; `turn` is +1 for
// LSL, -1 for RSR, (cx, cy) the goal circle's centre less the start circle's.
Word outer(int turn, double cx, double cy, double phi) noexcept {
  const car::Polar c = car::polar(cx, cy);
  return three(turn, arc(turn * c.angle), 0, c.length, turn, arc(turn * (phi - c.angle)));
}

// LSR (first = +1) or RSL (first = -1) by the inner tangent; false when the circles
// overlap.
bool inner(int first, double cx, double cy, double phi, Word& w) noexcept {
  const car::Polar c = car::polar(cx, cy);
  const double d2 = (c.length - 2.0) * (c.length + 2.0);
  if (!(d2 >= -car::kTolerance)) return false;
  const double u = std::sqrt(std::max(0.0, d2));
  const double h = c.angle + first * std::atan2(2.0, u);
  w = three(first, arc(first * h), 0, u, -first, arc(first * (h - phi)));
  return true;
}

// RLR (first = -1) or LRL (first = +1); (cx, cy) the goal circle's centre less the
// start circle's. `side` picks the middle circle: `first` for the long middle arc.
bool triple(int first, double cx, double cy, double phi, int side, Word& w) noexcept {
  const car::Polar c = car::polar(cx, cy);
  if (!(c.length <= 4.0 + car::kTolerance)) return false;
  const double alpha = std::acos(std::min(1.0, c.length / 4.0));
  // Centres: start c1 = 0, middle c2 = 2 (cos g, sin g), goal c3 = (cx, cy).
  const double g = c.angle + side * alpha;
  const double mx = 2.0 * std::cos(g), my = 2.0 * std::sin(g);
  const double g23 = std::atan2(cy - my, cx - mx);
  // The headings where the circles touch: the angle from a circle's centre to the
  // touching point turned a quarter turn its own way round.
  const double h1 = g + first * kPi / 2, h2 = g23 - first * kPi / 2;
  w = three(first, arc(first * h1), -first, arc(first * (h1 - h2)), first, arc(first * (phi - h2)));
  return true;
}

}  // namespace

Steering steer_dubins(double turning_radius, const double* a, const double* b) {
  const car::Frame f = car::unit_frame(turning_radius, a, b);
  const double x = f.x, y = f.y, phi = f.phi;
  const double sp = std::sin(phi), cp = std::cos(phi);
  // The goal's left and right circle centres less the start's left (0, 1) and
  // right (0, -1) ones.
  const double lx = x - sp, ly = y + cp, rx = x + sp, ry = y - cp;

  Word best;
  double best_length = std::numeric_limits<double>::infinity();
  const auto offer = [&](const Word& w) {
    const double len = w.length();
    if (len < best_length) {
      best = w;
      best_length = len;
    }
  };
  Word w;
  offer(outer(1, lx, ly - 1.0, phi));             // LSL
  offer(outer(-1, rx, ry + 1.0, phi));            // RSR
  if (inner(1, rx, ry - 1.0, phi, w)) offer(w);   // LSR
  if (inner(-1, lx, ly + 1.0, phi, w)) offer(w);  // RSL
  // RLR, then LRL: the long middle arc first.
  for (const int side : {-1, 1})
    if (triple(-1, rx, ry + 1.0, phi, side, w)) offer(w);
  for (const int side : {1, -1})
    if (triple(1, lx, ly - 1.0, phi, side, w)) offer(w);
  return car::word_steering(turning_radius, best);
}

}  // namespace brimquell
