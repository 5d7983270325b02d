// Tests of the car steerings (Dubins, Reeds-Shepp) on their own: random and degenerate
// pairs of poses must be joined by pieces that land on the goal, arcs of the turning
// radius, forward only for Dubins, the Reeds-Shepp motion back the same as the one
// there, no shorter than the straight line; poses of one arc or straight steer as that
// piece; non-finite poses do not crash. Lengths are checked against an independent
// reference in the Python tests (OMPL's state spaces).
// Build with -DBRIMQUELL_BUILD_TESTS=ON and run with ctest (scripts/cpp_test.sh).
#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <random>
#include <vector>

#include "check.hpp"
#include "core/motion/steering.hpp"
#include "core/robot/se2.hpp"

namespace {

using brimquell::kPi;
using brimquell::MotionModel;
using brimquell::MotionPiece;
using brimquell::Steering;
using brimquell_test::g_failed_checks;
using Pose = std::array<double, 3>;

// The pose the pieces reach from a.
Pose chain(const Pose& a, const Steering& s) {
  Pose at = a;
  for (int i = 0; i < s.count; ++i) {
    Pose next;
    brimquell::piece_pose(at.data(), s.pieces[static_cast<std::size_t>(i)], 1.0, next.data());
    at = next;
  }
  return at;
}

bool same_pieces(const Steering& a, const Steering& b) {
  if (a.count != b.count || a.length != b.length) return false;
  for (int i = 0; i < a.count; ++i) {
    const MotionPiece &p = a.pieces[static_cast<std::size_t>(i)],
                      &q = b.pieces[static_cast<std::size_t>(i)];
    if (p.kind != q.kind || p.travel != q.travel || p.curvature != q.curvature) return false;
  }
  return true;
}

// Every property a car steering from a to b must have; returns whether all hold.
bool check_steering(const MotionModel& model, const Pose& a, const Pose& b) {
  const int before = g_failed_checks;
  const double r = model.turning_radius;
  const Steering s = brimquell::steer(model, 0.0, a.data(), b.data());
  CHECK(s.count >= 0 && s.count <= 5);
  const double dist = std::hypot(b[0] - a[0], b[1] - a[1]);
  const double scale = std::max(r, dist);
  const Pose end = chain(a, s);
  CHECK(std::hypot(end[0] - b[0], end[1] - b[1]) <= 1e-9 * scale);
  CHECK(std::fabs(brimquell::shorter_turn(end[2], b[2])) <= 1e-9);
  double sum = 0.0;
  for (int i = 0; i < s.count; ++i) {
    const MotionPiece& p = s.pieces[static_cast<std::size_t>(i)];
    CHECK(p.kind == MotionPiece::kArc || p.kind == MotionPiece::kStraight);
    if (p.kind == MotionPiece::kArc) CHECK(std::fabs(p.curvature) == 1.0 / r);
    if (p.kind == MotionPiece::kStraight) CHECK(p.curvature == 0.0);
    if (model.kind == MotionModel::kDubins) CHECK(p.travel > 0.0);
    CHECK(std::fabs(p.travel) >= 1e-10 * r);
    // Neighbours are never one piece driven one way.
    if (i > 0) {
      const MotionPiece& q = s.pieces[static_cast<std::size_t>(i - 1)];
      CHECK(!(q.kind == p.kind && q.curvature == p.curvature &&
              (q.travel < 0.0) == (p.travel < 0.0)));
    }
    sum += std::fabs(p.travel);
  }
  CHECK(std::fabs(s.length - sum) <= 1e-14 * sum);
  CHECK(s.length >= dist - 1e-9 * scale);  // up to the accuracy of the ends
  if (model.kind == MotionModel::kReedsShepp) {
    CHECK(same_pieces(brimquell::steer(model, 0.0, b.data(), a.data()), brimquell::reversed(s)));
    // Reversing the car can only help.
    const Steering forward = brimquell::steer(MotionModel::dubins(r), 0.0, a.data(), b.data());
    CHECK(s.length <= forward.length * (1.0 + 1e-12) + 1e-12 * r);
  }
  return g_failed_checks == before;
}

void random_and_degenerate_pairs_land_on_the_goal() {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  int failed_pairs = 0;
  for (const double r : {0.5, 1.0, 3.0}) {
    for (const auto& model : {MotionModel::dubins(r), MotionModel::reeds_shepp(r)}) {
      std::vector<std::pair<Pose, Pose>> pairs;
      for (int i = 0; i < 4000; ++i) {
        const double reach = i % 4 == 0 ? 0.5 : (i % 4 == 1 ? 3.0 : 12.0);
        pairs.push_back(
            {{u(rng) * 5, u(rng) * 5, u(rng) * 4}, {u(rng) * reach, u(rng) * reach, u(rng) * 4}});
      }
      // Degenerate pairs: equal poses, a full turn apart, opposite headings at one
      // place, collinear (ahead, behind, sideways), headings exactly pi apart, the
      // circles of the two poses touching or equal, near and far.
      const double h = 0.7;
      const double c = std::cos(h), s = std::sin(h);
      for (const double d : {0.0, 1e-12, 1e-9, 1e-6, 1e-3, 0.5, 1.0, 2.0, 4.0, 1e3, 1e7}) {
        const double dr = d * r;
        pairs.push_back({{1, 2, h}, {1 + dr * c, 2 + dr * s, h}});
        pairs.push_back({{1, 2, h}, {1 - dr * c, 2 - dr * s, h}});
        pairs.push_back({{1, 2, h}, {1 + dr * c, 2 + dr * s, h + kPi}});
        pairs.push_back({{1, 2, h}, {1 - dr * c, 2 - dr * s, h - kPi}});
        pairs.push_back({{1, 2, h}, {1 - dr * s, 2 + dr * c, h}});
        pairs.push_back({{1, 2, h}, {1 + dr * s, 2 - dr * c, h + kPi}});
        pairs.push_back({{1, 2, h}, {1 - dr * s, 2 + dr * c, h + kPi / 2}});
        pairs.push_back({{0, 0, 0}, {dr, 0, kPi}});
        pairs.push_back({{0, 0, -kPi}, {0, dr, kPi}});
      }
      pairs.push_back({{1, 2, h}, {1, 2, h}});
      pairs.push_back({{1, 2, h}, {1, 2, h + 2 * kPi}});
      pairs.push_back({{1, 2, h}, {1, 2, h - 4 * kPi}});
      pairs.push_back({{0, 0, 0}, {0, 2 * r, 0}});  // the circles touch
      pairs.push_back({{0, 0, 0}, {0, 2 * r, kPi}});
      pairs.push_back({{0, 0, 0}, {0, 4 * r, 0}});
      pairs.push_back({{0, 0, 0}, {0, -4 * r, 0}});
      pairs.push_back({{0, 0, 0}, {2 * r, 2 * r, 0}});
      pairs.push_back({{0, 0, 0}, {4 * r, 0, 0}});
      for (const auto& [a, b] : pairs)
        if (!check_steering(model, a, b) && ++failed_pairs <= 10)
          std::fprintf(stderr, "    %s R=%g: (%.17g, %.17g, %.17g) -> (%.17g, %.17g, %.17g)\n",
                       model.kind == MotionModel::kDubins ? "Dubins" : "ReedsShepp", r, a[0], a[1],
                       a[2], b[0], b[1], b[2]);
      // Equal poses need no motion.
      for (const double turn : {0.0, 2 * kPi, -4 * kPi}) {
        const Pose a{1, 2, h}, b{1, 2, h + turn};
        CHECK(brimquell::steer(model, 0.0, a.data(), b.data()).count == 0);
      }
    }
  }
}

// Two poses of one short arc (or straight) steer as that one piece: no spurious
// pieces, no change of direction.
void poses_of_one_piece_steer_as_that_piece() {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (const double r : {0.5, 1.0, 3.0}) {
    for (const auto& model : {MotionModel::dubins(r), MotionModel::reeds_shepp(r)}) {
      const bool backwards_too = model.kind == MotionModel::kReedsShepp;
      for (int i = 0; i < 2000; ++i) {
        MotionPiece p;
        const bool arc = i % 3 != 0;
        p.kind = arc ? MotionPiece::kArc : MotionPiece::kStraight;
        p.curvature = arc ? (u(rng) < 0 ? -1.0 / r : 1.0 / r) : 0.0;
        p.travel = r * (arc ? 1.4 : 5.0) * (0.001 + std::fabs(u(rng)));
        if (backwards_too && u(rng) < 0) p.travel = -p.travel;
        const Pose a{u(rng) * 10, u(rng) * 10, u(rng) * 4};
        Pose b;
        brimquell::piece_pose(a.data(), p, 1.0, b.data());
        const Steering s = brimquell::steer(model, 0.0, a.data(), b.data());
        CHECK(s.count == 1);
        if (s.count != 1) continue;
        // steer() may have computed it from b (a symmetric model), so compare it as
        // the motion from a.
        const MotionPiece& q = s.pieces[0];
        CHECK(q.kind == p.kind && q.curvature == p.curvature);
        CHECK(std::fabs(q.travel - p.travel) <= 1e-9 * r);
      }
    }
  }
}

// NaN and infinite poses never reach the car steerings from the package; here they
// must only give some steering of at most five pieces.
void non_finite_poses_do_not_crash() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Pose good{0, 0, 0};
  const std::vector<Pose> bad = {{nan, 0, 0},  {0, nan, 0}, {0, 0, nan},        {inf, 0, 0},
                                 {0, -inf, 0}, {0, 0, inf}, {1e300, -1e300, 0}, {1e-300, 0, 1e300}};
  for (const auto& model : {MotionModel::dubins(1.0), MotionModel::reeds_shepp(1.0)}) {
    for (const Pose& b : bad) {
      const Steering s = brimquell::steer(model, 0.0, good.data(), b.data());
      const Steering t = brimquell::steer(model, 0.0, b.data(), good.data());
      CHECK(s.count >= 0 && s.count <= 5 && t.count >= 0 && t.count <= 5);
    }
  }
}

}  // namespace

int main() {
  struct Case {
    const char* name;
    void (*run)();
  };
  const Case cases[] = {
      {"random_and_degenerate_pairs_land_on_the_goal",
       random_and_degenerate_pairs_land_on_the_goal},
      {"poses_of_one_piece_steer_as_that_piece", poses_of_one_piece_steer_as_that_piece},
      {"non_finite_poses_do_not_crash", non_finite_poses_do_not_crash},
  };
  int passed = 0, failed = 0;
  for (const Case& c : cases) {
    const int before = g_failed_checks;
    bool ok = true;
    try {
      c.run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "  unexpected exception: %s\n", e.what());
      ok = false;
    }
    ok = ok && g_failed_checks == before;
    std::printf("%s %s\n", ok ? "PASS" : "FAIL", c.name);
    (ok ? passed : failed) += 1;
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
