// Tests of the disc's tangent construction and of DiscPaths on small worlds whose
// answers are known in closed form: the four bitangents of two equal circles (tangent
// at both ends, of the length the geometry gives, turning as asked), the tangents from
// a point, the degenerate cases (coincident centres, circles too close for an inner
// tangent, touching circles), a corner's free arc and the path around one square.
// Build with -DBRIMQUELL_BUILD_TESTS=ON and run with ctest (scripts/cpp_test.sh).
#include <cmath>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <vector>

#include "check.hpp"
#include "core/geometry/polygon.hpp"
#include "core/visibility/disc_paths.hpp"
#include "core/visibility/visibility_graph.hpp"

namespace {

using brimquell::Box;
using brimquell::circle_tangent;
using brimquell::DiscPaths;
using brimquell::Point2;
using brimquell::Polygon;
using brimquell::PolygonPoints;
using brimquell::VisibilityGraph;
using brimquell_test::g_failed_checks;

constexpr double kPi = 3.14159265358979323846;

bool near(double a, double b, double tol = 1e-12) { return std::fabs(a - b) <= tol; }

double cross(const Point2& a, const Point2& b) { return a.x() * b.y() - a.y() * b.x(); }

// The tangent from p1 on circle (c1, r1) to p2 on (c2, r2) turning s1 then s2: both ends
// on their circles, the segment perpendicular to both radii, and the turn's side right
// (turning counter-clockwise, the centre lies left of the direction of travel).
void check_tangent(const Point2& c1, double r1, int s1, const Point2& c2, double r2, int s2) {
  Point2 p1, p2;
  const double d = (c2 - c1).norm();
  const double k = r1 * s1 - r2 * s2;
  const bool exists = d > 0.0 && std::fabs(k) <= d;
  CHECK(circle_tangent(c1, r1, s1, c2, r2, s2, p1, p2) == exists);
  if (!exists) return;
  const double scale = 1e-12 * std::max(1.0, d);
  CHECK(near((p1 - c1).norm(), r1, scale));
  CHECK(near((p2 - c2).norm(), r2, scale));
  const Point2 t = p2 - p1;
  const double len = t.norm();
  CHECK(near(len, std::sqrt(d * d - k * k), 1e-9 * std::max(1.0, d)));
  if (len <= 1e-9) return;
  const Point2 dir = t / len;
  if (r1 > 0) {
    CHECK(near((p1 - c1).dot(dir), 0.0, scale));
    CHECK(cross(dir, c1 - p1) * s1 > 0);
  }
  if (r2 > 0) {
    CHECK(near((p2 - c2).dot(dir), 0.0, scale));
    CHECK(cross(dir, c2 - p2) * s2 > 0);
  }
}

void test_bitangents_of_equal_circles() {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> coord(-10.0, 10.0), radius(0.01, 3.0);
  for (int trial = 0; trial < 500; ++trial) {
    const Point2 c1(coord(rng), coord(rng)), c2(coord(rng), coord(rng));
    const double r = radius(rng);
    for (const int s1 : {1, -1})
      for (const int s2 : {1, -1}) {
        check_tangent(c1, r, s1, c2, r, s2);
        check_tangent(c1, 0.0, 1, c2, r, s2);  // from a point
        check_tangent(c1, r, s1, c2, 0.0, 1);  // to a point
      }
  }
  // Outer tangents run parallel to the centres' line, r to its side.
  Point2 p1, p2;
  CHECK(circle_tangent(Point2(0, 0), 1.0, 1, Point2(5, 0), 1.0, 1, p1, p2));
  CHECK(near(p1.x(), 0.0) && near(p1.y(), -1.0) && near(p2.x(), 5.0) && near(p2.y(), -1.0));
  CHECK(circle_tangent(Point2(0, 0), 1.0, -1, Point2(5, 0), 1.0, -1, p1, p2));
  CHECK(near(p1.y(), 1.0) && near(p2.y(), 1.0));
  // Inner tangents cross the centres' line at its middle.
  CHECK(circle_tangent(Point2(0, 0), 1.0, 1, Point2(4, 0), 1.0, -1, p1, p2));
  CHECK(near(0.5 * (p1.y() + p2.y()), 0.0) && near(0.5 * (p1.x() + p2.x()), 2.0));
  CHECK(near((p2 - p1).norm(), std::sqrt(12.0)));
}

void test_degenerate_tangents() {
  Point2 p1, p2;
  const Point2 c(1.5, -2.0);
  // Coincident centres: no tangent of any kind.
  for (const int s1 : {1, -1})
    for (const int s2 : {1, -1}) {
      CHECK(!circle_tangent(c, 1.0, s1, c, 1.0, s2, p1, p2));
      CHECK(!circle_tangent(c, 0.0, 1, c, 1.0, s2, p1, p2));
    }
  // Overlapping circles: outer tangents only.
  CHECK(circle_tangent(Point2(0, 0), 1.0, 1, Point2(1, 0), 1.0, 1, p1, p2));
  CHECK(!circle_tangent(Point2(0, 0), 1.0, 1, Point2(1.999, 0), 1.0, -1, p1, p2));
  // Touching circles: the inner tangent shrinks to their common point.
  CHECK(circle_tangent(Point2(0, 0), 1.0, 1, Point2(2, 0), 1.0, -1, p1, p2));
  CHECK(near(p1.x(), 1.0) && near(p1.y(), 0.0) && near(p2.x(), 1.0) && near(p2.y(), 0.0));
  // A point inside the circle: no tangent from it.
  CHECK(!circle_tangent(Point2(0.5, 0), 0.0, 1, Point2(0, 0), 1.0, 1, p1, p2));
  // Non-finite input: none.
  CHECK(!circle_tangent(Point2(static_cast<double>(NAN), 0), 1.0, 1, Point2(0, 0), 1.0, 1, p1, p2));
}

Polygon square(double x0, double y0, double x1, double y1) {
  PolygonPoints pts(4, 2);
  pts << x0, y0, x1, y0, x1, y1, x0, y1;
  return Polygon(pts);
}

void test_path_around_a_square() {
  // A wall [4, 6] x [-2, 6] from the floor of the bounds up: from (2, 1) to (8, 1) the
  // disc of radius 0.5 goes up, over the top on arcs about (4, 6) and (6, 6), and down.
  const std::vector<Polygon> obstacles{square(4, -2, 6, 6)};
  const Box bounds{0, 10, -2, 10};
  const VisibilityGraph graph(obstacles, bounds);
  const double r = 0.5;
  const DiscPaths disc(graph, obstacles, bounds, r);
  CHECK(disc.n_corners() == 2);
  CHECK(disc.n_live_corners() == 2);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto arcs = disc.free_arcs(i);
    CHECK(arcs.size() == 1);
    if (arcs.size() == 1) CHECK(near(arcs[0].second - arcs[0].first, kPi / 2));
  }
  const Point2 start(2, 1), goal(8, 1);
  const auto path = disc.route(start, goal);
  CHECK(path.states.size() == 6);
  CHECK(path.arcs.size() + 1 == path.states.size());
  if (path.states.size() != 6) return;
  // Up from the start tangent to the circle about (4, 6), a quarter-turn less the
  // tangent's angle there, along the top, the mirror image down.
  const Point2 c(4, 6);
  const double d = (c - start).norm();
  const double tangent = std::sqrt(d * d - r * r);
  const double beta = std::atan2(c.y() - start.y(), c.x() - start.x()) + std::asin(r / d);
  const double sweep = beta;  // the heading turns from beta to 0
  double length = 0.0;
  for (std::size_t i = 0; i + 1 < path.states.size(); ++i) {
    const auto& a = path.arcs[i];
    if (a[2] == 0.0)
      length += (path.states[i + 1] - path.states[i]).norm();
    else
      length += r * std::fabs(a[2]);
  }
  CHECK(near(length, 2 * tangent + 2 * r * std::fabs(sweep) + 2.0, 1e-9));
  CHECK(path.arcs[1][2] < 0 && path.arcs[3][2] < 0);  // clockwise about both corners
  CHECK(near(path.arcs[1][0], 4.0) && near(path.arcs[1][1], 6.0));
  // Each state keeps its distance to the square; the straight pieces are free.
  for (std::size_t i = 0; i + 1 < path.states.size(); ++i)
    if (path.arcs[i][2] == 0.0) CHECK(disc.capsule_free(path.states[i], path.states[i + 1]));
  // A disc too large for the gap under the bounds' top: no path over the square.
  const DiscPaths big(graph, obstacles, bounds, 2.1);
  CHECK(big.route(Point2(2.2, 1), Point2(7.9, 1)).states.empty());
}

void test_bad_radius_is_refused() {
  const std::vector<Polygon> obstacles{square(0, 0, 1, 1)};
  const Box bounds{-5, 5, -5, 5};
  const VisibilityGraph graph(obstacles, bounds);
  for (const double r : {0.0, -1.0, static_cast<double>(NAN), static_cast<double>(INFINITY)}) {
    bool refused = false;
    try {
      const DiscPaths d(graph, obstacles, bounds, r);
    } catch (const std::invalid_argument&) {
      refused = true;
    }
    CHECK(refused);
  }
}

}  // namespace

int main() {
  struct {
    const char* name;
    void (*run)();
  } tests[] = {
      {"bitangents_of_equal_circles", test_bitangents_of_equal_circles},
      {"degenerate_tangents", test_degenerate_tangents},
      {"path_around_a_square", test_path_around_a_square},
      {"bad_radius_is_refused", test_bad_radius_is_refused},
  };
  int passed = 0, failed = 0;
  for (const auto& t : tests) {
    const int before = g_failed_checks;
    try {
      t.run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "  unexpected exception: %s\n", e.what());
      ++g_failed_checks;
    }
    const bool ok = g_failed_checks == before;
    std::printf("%s %s\n", ok ? "PASS" : "FAIL", t.name);
    (ok ? passed : failed) += 1;
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
