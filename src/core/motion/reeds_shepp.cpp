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

// A goal (x, y, phi) of the unit frame, with the sine and cosine of its heading
// (which the symmetries only change in sign).
struct Goal {
  double x, y, phi, sin_phi, cos_phi;
};

// A base word: solves the goal, false when the word cannot reach it.
using Base = bool (*)(const Goal& g, Word& w);

// The goal's left circle centre less the start's left one (0, 1), in polar form.
car::Polar left_to_left(const Goal& g) noexcept {
  return car::polar(g.x - g.sin_phi, g.y - 1.0 + g.cos_phi);
}
// The goal's right circle centre less the start's left one.
car::Polar left_to_right(const Goal& g) noexcept {
  return car::polar(g.x + g.sin_phi, g.y - 1.0 - g.cos_phi);
}
// (D - 2)(D + 2): D^2 - 4 without overflow for far goals and with no cancellation
// near D = 2.
double less_four(double d) noexcept { return (d - 2.0) * (d + 2.0); }

// L+ S+ L+: outer tangent, the straight along the centres' line.
bool lsl(const Goal& g, Word& w) {
  const car::Polar c = left_to_left(g);
  const double t = wrap_angle(c.angle), v = wrap_angle(g.phi - t);
  if (!(at_least_zero(t) && at_least_zero(v))) return false;
  w.add(L, t);
  w.add(S, c.length);
  w.add(L, v);
  return true;
}

// L+ S+ R+: inner tangent; the centres differ by u (cos h, sin h) + 2 (sin h, -cos h).
bool lsr(const Goal& g, Word& w) {
  const car::Polar c = left_to_right(g);
  const double d2 = less_four(c.length);
  if (!(d2 >= -kTolerance)) return false;
  const double u = std::sqrt(std::max(0.0, d2));
  const double t = wrap_angle(c.angle + std::atan2(2.0, u)), v = wrap_angle(t - g.phi);
  if (!(at_least_zero(t) && at_least_zero(v))) return false;
  w.add(L, t);
  w.add(S, u);
  w.add(R, v);
  return true;
}

// L+ R- L: the middle circle touches both left circles, so the triangle of centres
// has sides 2, 2, D and the middle arc is pi - 2 acos(D / 4). The last arc goes
// either way (C|C|C or C|CC).
bool lrl(const Goal& g, Word& w) {
  const car::Polar c = left_to_left(g);
  if (!(c.length <= 4.0 + kTolerance)) return false;
  const double alpha = std::acos(std::min(1.0, c.length / 4.0));
  const double u = kPi - 2.0 * alpha;
  const double t = wrap_angle(c.angle + alpha + kQuarter), v = wrap_angle(g.phi - t - u);
  if (!at_least_zero(t)) return false;
  w.add(L, t);
  w.add(R, -u);
  w.add(L, v);
  return true;
}

// L+ R+u L-u R-: with the first touching point at angle gamma from the start's
// centre, the centres step by 2 e^{i gamma}, 2 e^{i(gamma + pi - u)} and
// 2 e^{i(gamma - 2u)}, which add up to 2 (2 cos u - 1) e^{i(gamma - u)}:
// D = 4 cos u - 2.
bool lrlr_in(const Goal& g, Word& w) {
  const car::Polar c = left_to_right(g);
  const double rho = (2.0 + c.length) / 4.0;
  if (!(rho <= 1.0 + kTolerance)) return false;
  const double u = std::acos(std::min(1.0, rho));
  const double t = wrap_angle(c.angle + u + kQuarter), v = wrap_angle(t - 2.0 * u - g.phi);
  if (!(at_least_zero(t) && at_most_zero(v))) return false;
  w.add(L, t);
  w.add(R, u);
  w.add(L, -u);
  w.add(R, v);
  return true;
}

// L+ R-u L-u R+: the steps 2 e^{i gamma}, 2 e^{i(gamma + pi + u)} and 2 e^{i gamma}
// add up to 2 (2 - e^{iu}) e^{i gamma}: D^2 = 20 - 16 cos u, with u at most a quarter
// turn.
bool lrlr_out(const Goal& g, Word& w) {
  const car::Polar c = left_to_right(g);
  const double rho = (20.0 - c.length * c.length) / 16.0;
  if (!(rho >= -kTolerance && rho <= 1.0 + kTolerance)) return false;
  const double u = std::acos(std::clamp(rho, 0.0, 1.0));
  const double first = c.angle + std::atan2(std::sin(u), 2.0 - std::cos(u));
  const double t = wrap_angle(first + kQuarter), v = wrap_angle(t - g.phi);
  if (!(at_least_zero(t) && at_least_zero(v))) return false;
  w.add(L, t);
  w.add(R, -u);
  w.add(L, -u);
  w.add(R, v);
  return true;
}

// L+ R-pi/2 S- L-: the centres differ by (2 + u) e^{i gamma} + 2 e^{i(gamma - pi/2)}
// (gamma the angle of the first touching point from the start's centre).
bool lrsl(const Goal& g, Word& w) {
  const car::Polar c = left_to_left(g);
  const double d2 = less_four(c.length);
  if (!(d2 >= 0.0)) return false;
  const double r = std::sqrt(d2), u = r - 2.0;
  const double t = wrap_angle(c.angle + std::atan2(2.0, r) + kQuarter);
  const double v = wrap_angle(g.phi - t - kQuarter);
  if (!(at_least_zero(u) && at_least_zero(t) && at_most_zero(v))) return false;
  w.add(L, t);
  w.add(R, -kQuarter);
  w.add(S, -u);
  w.add(L, v);
  return true;
}

// L+ R-pi/2 S- R-: the centres differ by (2 + u) e^{i gamma}.
bool lrsr(const Goal& g, Word& w) {
  const car::Polar c = left_to_right(g);
  const double u = c.length - 2.0;
  const double t = wrap_angle(c.angle + kQuarter), v = wrap_angle(t + kQuarter - g.phi);
  if (!(at_least_zero(u) && at_least_zero(t) && at_most_zero(v))) return false;
  w.add(L, t);
  w.add(R, -kQuarter);
  w.add(S, -u);
  w.add(R, v);
  return true;
}

// L+ R-pi/2 S- L-pi/2 R+: the centres differ by (4 + u) e^{i gamma} +
// 2 e^{i(gamma - pi/2)}, and the two quarter turns cancel.
bool lrslr(const Goal& g, Word& w) {
  const car::Polar c = left_to_right(g);
  const double d2 = less_four(c.length);
  if (!(d2 >= 0.0)) return false;
  const double r = std::sqrt(d2), u = r - 4.0;
  const double t = wrap_angle(c.angle + std::atan2(2.0, r) + kQuarter), v = wrap_angle(t - g.phi);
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
  void symmetries(Base base, const Goal& goal, bool backwards) {
    for (int k = 0; k < 4; ++k) {
      const bool flip = (k & 1) != 0, reflect = (k & 2) != 0;
      const bool turned = flip != reflect;  // the heading negated
      const Goal g{flip ? -goal.x : goal.x, reflect ? -goal.y : goal.y,
                   turned ? -goal.phi : goal.phi, turned ? -goal.sin_phi : goal.sin_phi,
                   goal.cos_phi};
      Word w;
      if (!base(g, w)) continue;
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
  const double c = std::cos(phi), s = std::sin(phi);
  const Goal goal{x, y, phi, s, c};
  // The goal seen backwards (see above).
  const Goal back{x * c + y * s, x * s - y * c, phi, s, c};

  Search search;
  // CSC
  search.symmetries(lsl, goal, false);
  search.symmetries(lsr, goal, false);
  // C|C|C and C|CC, then CC|C
  search.symmetries(lrl, goal, false);
  search.symmetries(lrl, back, true);
  // CC_u|C_uC, then C|C_uC_u|C
  search.symmetries(lrlr_in, goal, false);
  search.symmetries(lrlr_out, goal, false);
  // C|C_pi/2 SC, then CSC_pi/2|C
  search.symmetries(lrsl, goal, false);
  search.symmetries(lrsr, goal, false);
  search.symmetries(lrsl, back, true);
  search.symmetries(lrsr, back, true);
  // C|C_pi/2 SC_pi/2|C
  search.symmetries(lrslr, goal, false);
  return car::word_steering(turning_radius, search.best);
}

}  // namespace brimquell
