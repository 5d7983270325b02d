// Reeds-Shepp steering: the shortest curve of curvature at most 1 / R between two
// poses, driving forward and backward, is a word of one of five families (C an arc,
// S a straight, | a change of direction, C_u two arcs of equal travel u, C_pi/2 a
// quarter turn):
//
//   CSC; CCC (C|C|C, C|CC, CC|C); CCCC (CC_u|C_uC, C|C_uC_u|C);
//   CCSC (C|C_pi/2 SC, CSC_pi/2|C); CCSCC (C|C_pi/2 SC_pi/2|C)
//
// 48 words in all (each a choice of L or R for every arc, and of the directions).
// Each family is solved for a few base words in the unit frame of a
// (car_steering.hpp); the others follow by three symmetries of the goal (x, y, phi):
//
// - time flip (-x, y, -phi): the word with every travel negated;
// - reflection (x, -y, -phi): the word with left and right swapped;
// - backwards (x cos phi + y sin phi, x sin phi - y cos phi, phi): the word with its
//   letters in reverse order (the curve run backwards, seen from the goal, time
//   flipped).
//
// A base word is solved through the centres of its circles (a pose (p, h) has its
// left circle's centre at p + (-sin h, cos h), its right circle's at
// p + (sin h, -cos h); the start's are (0, 1) and (0, -1), the goal's
// (x - sin phi, y + cos phi) and (x + sin phi, y - cos phi)). Where two circles touch,
// their centres are 2 apart and the heading is the angle from a circle's centre to
// the touching point turned a quarter turn that circle's way round; a straight of
// travel u at heading h moves a centre by u (cos h, sin h). Each base word then fixes
// the goal circle's centre seen from the start circle's, (D cos theta, D sin theta),
// as a function of its travels, which gives them back. Arcs turn by at most a half
// turn (their travels are wrapped into [-pi, pi)); a travel of the wrong sign by less
// than kTolerance counts as none.
//
// Ties: the first word of least length wins, in the order steer_reeds_shepp tries
// them: the families as listed, each base word for the goal as is and then for the
// goal seen backwards (where that gives new words), each of those as is, time
// flipped, reflected, then both.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/motion/car_steering.hpp"
#include "core/robot/se2.hpp"

namespace brimquell {
namespace {

using car::kTolerance;
using car::Word;

constexpr int L = 1, S = 0, R = -1;
constexpr double kQuarter = kPi / 2;

bool at_least_zero(double t) noexcept { return t >= -kTolerance; }
bool at_most_zero(double t) noexcept { return t <= kTolerance; }

// A base word: solves the goal (x, y, phi) of the unit frame, false when the word
// cannot reach it.
using Base = bool (*)(double x, double y, double phi, Word& w);

// The goal's left circle centre less the start's left one (0, 1), in polar form.
car::Polar left_to_left(double x, double y, double phi) noexcept {
  return car::polar(x - std::sin(phi), y - 1.0 + std::cos(phi));
}
// The goal's right circle centre less the start's left one.
car::Polar left_to_right(double x, double y, double phi) noexcept {
  return car::polar(x + std::sin(phi), y - 1.0 - std::cos(phi));
}
// (D - 2)(D + 2): D^2 - 4 without overflow for far goals and with no cancellation
// near D = 2.
double less_four(double d) noexcept { return (d - 2.0) * (d + 2.0); }

// L+ S+ L+: outer tangent, the straight along the centres' line.
bool lsl(double x, double y, double phi, Word& w) {
  const car::Polar c = left_to_left(x, y, phi);
  const double t = wrap_angle(c.angle), v = wrap_angle(phi - t);
  if (!(at_least_zero(t) && at_least_zero(v))) return false;
  w.add(L, t);
  w.add(S, c.length);
  w.add(L, v);
  return true;
}

// L+ S+ R+: inner tangent; the centres differ by u (cos h, sin h) + 2 (sin h, -cos h).
bool lsr(double x, double y, double phi, Word& w) {
  const car::Polar c = left_to_right(x, y, phi);
  const double d2 = less_four(c.length);
  if (!(d2 >= -kTolerance)) return false;
  const double u = std::sqrt(std::max(0.0, d2));
  const double t = wrap_angle(c.angle + std::atan2(2.0, u)), v = wrap_angle(t - phi);
  if (!(at_least_zero(t) && at_least_zero(v))) return false;
  w.add(L, t);
  w.add(S, u);
  w.add(R, v);
  return true;
}

// L+ R- L: the middle circle touches both left circles, so the triangle of centres
// has sides 2, 2, D and the middle arc is pi - 2 acos(D / 4). The last arc goes
// either way (C|C|C or C|CC).
bool lrl(double x, double y, double phi, Word& w) {
  const car::Polar c = left_to_left(x, y, phi);
  if (!(c.length <= 4.0 + kTolerance)) return false;
  const double alpha = std::acos(std::min(1.0, c.length / 4.0));
  const double u = kPi - 2.0 * alpha;
  const double t = wrap_angle(c.angle + alpha + kQuarter), v = wrap_angle(phi - t - u);
  if (!at_least_zero(t)) return false;
  w.add(L, t);
  w.add(R, -u);
  w.add(L, v);
  return true;
}

// L+ R+u L-u R-: with the first touching point at angle g from the start's centre the
// centres step by 2 e^{ig}, 2 e^{i(g + pi - u)} and 2 e^{i(g - 2u)}, which add up to
// 2 (2 cos u - 1) e^{i(g - u)}: D = 4 cos u - 2.
bool lrlr_in(double x, double y, double phi, Word& w) {
  const car::Polar c = left_to_right(x, y, phi);
  const double rho = (2.0 + c.length) / 4.0;
  if (!(rho <= 1.0 + kTolerance)) return false;
  const double u = std::acos(std::min(1.0, rho));
  const double t = wrap_angle(c.angle + u + kQuarter), v = wrap_angle(t - 2.0 * u - phi);
  if (!(at_least_zero(t) && at_most_zero(v))) return false;
  w.add(L, t);
  w.add(R, u);
  w.add(L, -u);
  w.add(R, v);
  return true;
}

// L+ R-u L-u R+: the steps 2 e^{ig}, 2 e^{i(g + pi + u)} and 2 e^{ig} add up to
// 2 (2 - e^{iu}) e^{ig}: D^2 = 20 - 16 cos u, with u at most a quarter turn.
bool lrlr_out(double x, double y, double phi, Word& w) {
  const car::Polar c = left_to_right(x, y, phi);
  const double rho = (20.0 - c.length * c.length) / 16.0;
  if (!(rho >= -kTolerance && rho <= 1.0 + kTolerance)) return false;
  const double u = std::acos(std::clamp(rho, 0.0, 1.0));
  const double g = c.angle + std::atan2(std::sin(u), 2.0 - std::cos(u));
  const double t = wrap_angle(g + kQuarter), v = wrap_angle(t - phi);
  if (!(at_least_zero(t) && at_least_zero(v))) return false;
  w.add(L, t);
  w.add(R, -u);
  w.add(L, -u);
  w.add(R, v);
  return true;
}

// L+ R-pi/2 S- L-: the centres differ by (2 + u) e^{ig} + 2 e^{i(g - pi/2)}.
bool lrsl(double x, double y, double phi, Word& w) {
  const car::Polar c = left_to_left(x, y, phi);
  const double d2 = less_four(c.length);
  if (!(d2 >= 0.0)) return false;
  const double r = std::sqrt(d2), u = r - 2.0;
  const double t = wrap_angle(c.angle + std::atan2(2.0, r) + kQuarter);
  const double v = wrap_angle(phi - t - kQuarter);
  if (!(at_least_zero(u) && at_least_zero(t) && at_most_zero(v))) return false;
  w.add(L, t);
  w.add(R, -kQuarter);
  w.add(S, -u);
  w.add(L, v);
  return true;
}

// L+ R-pi/2 S- R-: the centres differ by (2 + u) e^{ig}.
bool lrsr(double x, double y, double phi, Word& w) {
  const car::Polar c = left_to_right(x, y, phi);
  const double u = c.length - 2.0;
  const double t = wrap_angle(c.angle + kQuarter), v = wrap_angle(t + kQuarter - phi);
  if (!(at_least_zero(u) && at_least_zero(t) && at_most_zero(v))) return false;
  w.add(L, t);
  w.add(R, -kQuarter);
  w.add(S, -u);
  w.add(R, v);
  return true;
}

// L+ R-pi/2 S- L-pi/2 R+: the centres differ by (4 + u) e^{ig} + 2 e^{i(g - pi/2)},
// and the two quarter turns cancel.
bool lrslr(double x, double y, double phi, Word& w) {
  const car::Polar c = left_to_right(x, y, phi);
  const double d2 = less_four(c.length);
  if (!(d2 >= 0.0)) return false;
  const double r = std::sqrt(d2), u = r - 4.0;
  const double t = wrap_angle(c.angle + std::atan2(2.0, r) + kQuarter), v = wrap_angle(t - phi);
  if (!(at_least_zero(u) && at_least_zero(t) && at_least_zero(v))) return false;
  w.add(L, t);
  w.add(R, -kQuarter);
  w.add(S, -u);
  w.add(L, -kQuarter);
  w.add(R, v);
  return true;
}

struct Search {
  Word best;
  double best_length = std::numeric_limits<double>::infinity();

  // The base word for the goal as is, time flipped, reflected and both; `backwards`
  // reverses the letters of what it finds.
  void symmetries(Base base, double x, double y, double phi, bool backwards) {
    for (int k = 0; k < 4; ++k) {
      const bool flip = (k & 1) != 0, reflect = (k & 2) != 0;
      Word w;
      if (!base(flip ? -x : x, reflect ? -y : y, flip != reflect ? -phi : phi, w)) continue;
      const double len = w.length();
      if (!(len < best_length)) continue;
      for (int i = 0; i < w.count; ++i) {
        const auto j = static_cast<std::size_t>(i);
        if (flip) w.travel[j] = -w.travel[j];
        if (reflect) w.letter[j] = -w.letter[j];
      }
      if (backwards) {
        std::reverse(w.letter.begin(), w.letter.begin() + w.count);
        std::reverse(w.travel.begin(), w.travel.begin() + w.count);
      }
      best = w;
      best_length = len;
    }
  }
};

}  // namespace

Steering steer_reeds_shepp(double turning_radius, const double* a, const double* b) {
  const car::Frame f = car::unit_frame(turning_radius, a, b);
  const double x = f.x, y = f.y, phi = f.phi;
  // The goal seen backwards (see above).
  const double c = std::cos(phi), s = std::sin(phi);
  const double xb = x * c + y * s, yb = x * s - y * c;

  Search search;
  // CSC
  search.symmetries(lsl, x, y, phi, false);
  search.symmetries(lsr, x, y, phi, false);
  // C|C|C and C|CC, then CC|C
  search.symmetries(lrl, x, y, phi, false);
  search.symmetries(lrl, xb, yb, phi, true);
  // CC_u|C_uC, then C|C_uC_u|C
  search.symmetries(lrlr_in, x, y, phi, false);
  search.symmetries(lrlr_out, x, y, phi, false);
  // C|C_pi/2 SC, then CSC_pi/2|C
  search.symmetries(lrsl, x, y, phi, false);
  search.symmetries(lrsr, x, y, phi, false);
  search.symmetries(lrsl, xb, yb, phi, true);
  search.symmetries(lrsr, xb, yb, phi, true);
  // C|C_pi/2 SC_pi/2|C
  search.symmetries(lrslr, x, y, phi, false);
  return car::word_steering(turning_radius, search.best);
}

}  // namespace brimquell
