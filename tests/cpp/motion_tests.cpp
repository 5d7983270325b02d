// Tests of the core's motion models at work: the certified motion along a steering
// (straight drives, spins and arcs) against dense sampling, thin walls that a chord
// misses but a drive meets, the directed roadmap of an asymmetric model, the route
// search and rrt_connect with a model. The car models' steering is built elsewhere:
// arcs are tested here on steerings made by hand.
// Build with -DBRIMQUELL_BUILD_TESTS=ON and run with ctest (scripts/cpp_test.sh).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <queue>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "check.hpp"
#include "core/errors.hpp"
#include "core/graph/roadmap_internal.hpp"
#include "core/graph/roadmap_io.hpp"
#include "core/motion/steering.hpp"
#include "core/planning/interruption.hpp"
#include "core/planning/query_connection.hpp"
#include "core/planning/rrt_connect.hpp"
#include "core/planning/seeded_prm.hpp"
#include "core/robot/se2.hpp"
#include "core/search/route.hpp"
#include "core/world/planar_world.hpp"

namespace {

struct Case {
  const char* name;
  void (*run)();
};
std::vector<Case>& cases() {
  static std::vector<Case> all;
  return all;
}
using brimquell_test::g_failed_checks;

struct Registrar {
  Registrar(const char* name, void (*run)()) { cases().push_back({name, run}); }
};

#define TEST(name)                                \
  void name();                                    \
  const Registrar registrar_##name(#name, &name); \
  void name()

using brimquell::Body;
using brimquell::kPi;
using brimquell::MotionModel;
using brimquell::MotionPiece;
using brimquell::PlanarWorld;
using brimquell::Steering;

constexpr double kInf = std::numeric_limits<double>::infinity();

brimquell::Polygon ring_of(const std::vector<std::array<double, 2>>& pts) {
  brimquell::PolygonPoints p(static_cast<Eigen::Index>(pts.size()), 2);
  for (std::size_t i = 0; i < pts.size(); ++i)
    p.row(static_cast<Eigen::Index>(i)) << pts[i][0], pts[i][1];
  return brimquell::Polygon(p);
}

brimquell::Polygon box_of(double x0, double y0, double x1, double y1) {
  return ring_of({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}});
}

// The bodies every test runs: a point, a disc and a small rectangle.
std::vector<Body> bodies() {
  return {Body::point(), Body::disc(0.1),
          Body::footprint({{-0.2, -0.125}, {0.2, -0.125}, {0.2, 0.125}, {-0.2, 0.125}})};
}

MotionPiece arc(double travel, double curvature) {
  MotionPiece p;
  p.kind = MotionPiece::kArc;
  p.travel = travel;
  p.curvature = curvature;
  return p;
}
MotionPiece straight(double travel) {
  MotionPiece p;
  p.kind = MotionPiece::kStraight;
  p.travel = travel;
  return p;
}
MotionPiece spin(double turn) {
  MotionPiece p;
  p.kind = MotionPiece::kSpin;
  p.turn = turn;
  return p;
}

Steering steering_of(const std::vector<MotionPiece>& pieces, double rho) {
  Steering s;
  for (const MotionPiece& p : pieces) {
    s.pieces[static_cast<std::size_t>(s.count++)] = p;
    s.length += brimquell::piece_length(p, rho);
  }
  return s;
}

// Where the steering ends, run from a.
std::array<double, 3> end_of(const double* a, const Steering& s, double rho) {
  std::array<double, 3> b{};
  brimquell::steering_pose(a, s, rho, s.length, b.data());
  return b;
}

// Whether every one of `per_piece` evenly spread poses of each piece (ends included)
// is free: the dense reference.
bool densely_free(const PlanarWorld& world, const Body& body, const double* a, const Steering& s,
                  int per_piece) {
  double from[3] = {a[0], a[1], a[2]};
  for (int i = 0; i < s.count; ++i) {
    const MotionPiece& p = s.pieces[static_cast<std::size_t>(i)];
    double pose[3];
    for (int j = 0; j <= per_piece; ++j) {
      brimquell::piece_pose(from, p, static_cast<double>(j) / per_piece, pose);
      if (!world.state_free(body, pose)) return false;
    }
    brimquell::piece_pose(from, p, 1.0, pose);
    std::copy(pose, pose + 3, from);
  }
  return world.state_free(body, a);
}

// A thin wall that the straight chord between two poses misses and their drive meets
// is refused; without the wall the same motion is free. A half circle (one arc)
// bulges past the chord into a wall; a differential drive's spin at the start sweeps
// a rectangle into a wall beside it while the straight slide between the poses passes.
TEST(a_wall_off_the_chord_stops_the_drive) {
  const double t = 1e-3;
  const PlanarWorld open({}, {0, 10, 0, 10});
  // The half circle of radius 1 from (5, 2) heading east about (5, 3) to (5, 4): at
  // y = 3 it is at x = 6; the wall (5.3 .. 6.5 at y = 3) leaves the chord x = 5 alone.
  const PlanarWorld walled({box_of(5.3, 3.0, 6.5, 3.0 + t)}, {0, 10, 0, 10});
  const double a[3] = {5, 2, 0};
  for (const Body& body : bodies()) {
    const Steering half = steering_of({arc(kPi, 1.0)}, body.rho);
    const auto b = end_of(a, half, body.rho);
    CHECK(std::fabs(b[0] - 5) < 1e-12 && std::fabs(b[1] - 4) < 1e-12);
    CHECK(open.steering_free(body, a, half, b.data()));
    CHECK(!walled.steering_free(body, a, half, b.data()));
    const brimquell::Point2 pa(a[0], a[1]), pb(b[0], b[1]);
    CHECK(walled.segment_free(pa, pb));
    // Driven backward along the same circle, the other way round.
    const Steering back = brimquell::reversed(half);
    CHECK(!walled.steering_free(body, b.data(), back, a));
    CHECK(open.steering_free(body, b.data(), back, a));
  }
  // A rectangle 0.4 long facing north at (2, 5) spans x 1.875 .. 2.125; a thin wall at
  // x = 1.8 leaves it (and the straight slide east) free, but the first spin of a
  // differential drive to face east swings its corners past x = 1.8.
  const Body box = bodies()[2];
  const PlanarWorld beside({box_of(1.8 - t, 3.0, 1.8, 7.0)}, {0, 10, 0, 10});
  const double p[3] = {2, 5, kPi / 2}, q[3] = {3, 5, kPi / 2};
  CHECK(beside.pose_free(box, p) && beside.pose_free(box, q));
  CHECK(beside.motion_free(box, p, q));  // the holonomic slide: no turn at all
  CHECK(beside.motion_free(box, MotionModel::holonomic(), p, q));
  for (const bool reverse : {false, true}) {
    const MotionModel drive = MotionModel::diff_drive(reverse);
    CHECK(!beside.motion_free(box, drive, p, q));
    CHECK(!beside.motion_free(box, drive, q, p));
    CHECK(open.motion_free(box, drive, p, q));
    // A point and a disc drive the chord itself.
    for (const Body& round : {Body::point(), Body::disc(0.1)})
      CHECK(beside.motion_free(round, drive, p, q));
  }
  // A wall across the way stops every body and every model, either way.
  const PlanarWorld across({box_of(2.5, 3.0, 2.5 + t, 7.0)}, {0, 10, 0, 10});
  for (const Body& body : bodies())
    for (const bool reverse : {false, true}) {
      CHECK(!across.motion_free(body, MotionModel::diff_drive(reverse), p, q));
      CHECK(!across.motion_free(body, MotionModel::diff_drive(reverse), q, p));
    }
}

// Random steerings of arcs, straight drives and spins in random worlds of small
// boxes: whenever the dense sampling meets an obstacle the certificate refuses, and
// whatever it certifies the sampling finds free; it refuses rarely what the sampling
// finds free (a graze the evaluations cannot settle).
TEST(arc_certificate_agrees_with_dense_sampling) {
  std::mt19937_64 rng(20261218);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  int certified = 0, refused_free = 0, blocked = 0, total = 0;
  for (int world_no = 0; world_no < 12; ++world_no) {
    std::vector<brimquell::Polygon> boxes;
    for (int i = 0; i < 14; ++i) {
      const double x = 0.5 + 8.5 * u(rng), y = 0.5 + 8.5 * u(rng);
      const double w = i % 3 == 0 ? 2e-3 : 0.1 + 0.6 * u(rng), h = 0.1 + 0.6 * u(rng);
      boxes.push_back(i % 2 ? box_of(x, y, x + w, y + h) : box_of(x, y, x + h, y + w));
    }
    const PlanarWorld world(boxes, {0, 10, 0, 10});
    for (const Body& body : bodies()) {
      for (int trial = 0; trial < 60; ++trial) {
        const double a[3] = {1 + 8 * u(rng), 1 + 8 * u(rng), kPi * (2 * u(rng) - 1)};
        if (!world.state_free(body, a)) continue;
        std::vector<MotionPiece> pieces;
        const int n = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < n; ++i) {
          const double pick = u(rng);
          const double travel = (u(rng) < 0.3 ? -1 : 1) * (0.1 + 2.5 * u(rng));
          if (pick < 0.6)
            pieces.push_back(arc(travel, (u(rng) < 0.5 ? -1 : 1) / (0.3 + 1.5 * u(rng))));
          else if (pick < 0.85)
            pieces.push_back(straight(travel));
          else
            pieces.push_back(spin(kPi * (2 * u(rng) - 1)));
        }
        const Steering s = steering_of(pieces, body.rho);
        const auto b = end_of(a, s, body.rho);
        const bool certificate = world.steering_free(body, a, s, b.data());
        const bool dense = densely_free(world, body, a, s, 4000);
        ++total;
        if (certificate) {
          ++certified;
          CHECK(dense);
        } else if (dense) {
          ++refused_free;
        } else {
          ++blocked;
        }
      }
    }
  }
  std::printf("  %d steerings: %d certified, %d blocked, %d refused though sampled free\n", total,
              certified, blocked, refused_free);
  CHECK(certified > total / 5 && blocked > total / 5);
  CHECK(refused_free * 20 < total);
}

// The holonomic model is the straight motion, for configurations of the body's own
// width; a symmetric model answers alike from either end; a motion whose ends are not
// free, or not finite, is refused.
TEST(models_answer_as_their_motions_do) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const PlanarWorld world({box_of(3, 3, 4, 7), box_of(6, 1, 6.002, 6), box_of(1, 8, 9, 8.3)},
                          {0, 10, 0, 10});
  int free = 0;
  for (const Body& body : bodies()) {
    for (int trial = 0; trial < 300; ++trial) {
      const double a[3] = {10 * u(rng), 10 * u(rng), kPi * (2 * u(rng) - 1)};
      const double b[3] = {10 * u(rng), 10 * u(rng), kPi * (2 * u(rng) - 1)};
      CHECK(world.motion_free(body, MotionModel::holonomic(), a, b) ==
            world.motion_free(body, a, b));
      const MotionModel both = MotionModel::diff_drive(true);
      const bool there = world.motion_free(body, both, a, b);
      CHECK(there == world.motion_free(body, both, b, a));
      free += there;
      // Forward only: the answer is that of the steering from a, run as it is.
      const MotionModel forward = MotionModel::diff_drive(false);
      CHECK(world.motion_free(body, forward, a, b) ==
            world.steering_free(body, a, brimquell::steer(forward, body.rho, a, b), b));
      if (!world.state_free(body, a) || !world.state_free(body, b)) CHECK(!there);
    }
    const double a[3] = {1, 1, 0}, nan_b[3] = {2, 1, std::nan("")}, inf_b[3] = {kInf, 1, 0};
    for (const bool reverse : {false, true}) {
      CHECK(!world.motion_free(body, MotionModel::diff_drive(reverse), a, nan_b));
      CHECK(!world.motion_free(body, MotionModel::diff_drive(reverse), a, inf_b));
    }
  }
  CHECK(free > 50);
}

// A stop rule ends a seeded build between two batches with the roadmap a build of that
// many states gives; QueryConnection ends it at the first batch whose roadmap joins
// start and goal (checked here by a breadth-first search over the finished roadmaps),
// for every body and for a model.
TEST(stop_rule_ends_a_build_as_a_smaller_build) {
  const PlanarWorld world({box_of(4, 0, 4.2, 8.5), box_of(6, 1.5, 6.2, 10)}, {0, 10, 0, 10});
  const std::array<std::uint64_t, 4> seed{3, 1, 4, 1};
  const auto same = [](const brimquell::Roadmap& a, const brimquell::Roadmap& b) {
    const auto x = brimquell::export_roadmap(a), y = brimquell::export_roadmap(b);
    return x.states == y.states && x.neighbor_ids == y.neighbor_ids && x.costs == y.costs;
  };
  const MotionModel models[] = {MotionModel::holonomic(), MotionModel::diff_drive(true)};
  for (const MotionModel& model : models) {
    for (const Body& body : bodies()) {
      const double s[3] = {1, 1, 0}, g[3] = {9, 9, 0};
      brimquell::QueryConnection query(world, body, model, s, g, 0.0, 0.0);
      const brimquell::StopRule stop = [&query](const brimquell::Roadmap& r, int built) {
        return query(r, built);
      };
      const brimquell::Roadmap grown =
          brimquell::build_seeded_roadmap(world, body, model, 2000, 6, seed, 16, {}, 0.0, stop);
      const int m = grown.n_states();
      CHECK(m < 2000 && m % 16 == 0 && query.connected_at() == m);
      CHECK(same(grown, brimquell::build_seeded_roadmap(world, body, model, m, 6, seed, 64)));
      // Joined at m states, not at m - 16 (edges either way, ends by free motions).
      const auto joined = [&](const brimquell::Roadmap& r) {
        const int n = brimquell::RoadmapInternals::vertex_count(r);
        std::vector<char> seen(static_cast<std::size_t>(n), 0);
        std::queue<int> open;
        for (int v = 0; v < n; ++v) {
          if (world.motion_free(body, model, s, brimquell::RoadmapInternals::vertex(r, v).state)) {
            seen[static_cast<std::size_t>(v)] = 1;
            open.push(v);
          }
        }
        while (!open.empty()) {
          const int v = open.front();
          open.pop();
          const brimquell::VertexView x = brimquell::RoadmapInternals::vertex(r, v);
          if (world.motion_free(body, model, x.state, g)) return true;
          for (int i = 0; i < x.rows; ++i) {
            const int w = x.neighbor_ids[i];
            if (!seen[static_cast<std::size_t>(w)]) {
              seen[static_cast<std::size_t>(w)] = 1;
              open.push(w);
            }
          }
        }
        return false;
      };
      CHECK(joined(grown));
      if (m > 16)
        CHECK(!joined(brimquell::build_seeded_roadmap(world, body, model, m - 16, 6, seed, 64)));
    }
  }
}

// A differential drive that cannot reverse prices each way of an edge on its own: the
// row for s in q's list holds the squared length of q -> s when that motion is free,
// +infinity when not, and no edge is kept with both ways blocked. One that can reverse
// records one cost at both ends. The record keeps the costs of both ways.
TEST(directed_roadmap_prices_each_way) {
  // Long thin walls make many ways blocked one way only: a rectangle turning on the
  // spot beside a wall.
  const PlanarWorld world({box_of(2, 1, 2.004, 9), box_of(5, 0.5, 5.004, 6),
                           box_of(7, 3, 7.004, 9.5), box_of(3, 7.5, 4.5, 8)},
                          {0, 10, 0, 10});
  const std::array<std::uint64_t, 4> seed{1, 2, 3, 4};
  for (const Body& body : bodies()) {
    for (const bool reverse : {false, true}) {
      const MotionModel model = MotionModel::diff_drive(reverse);
      const brimquell::Roadmap r =
          brimquell::build_seeded_roadmap(world, body, model, 300, 8, seed, 64);
      const brimquell::Roadmap again =
          brimquell::build_seeded_roadmap(world, body, model, 300, 8, seed, 7);
      const brimquell::RoadmapRecord rec = brimquell::export_roadmap(r);
      const brimquell::RoadmapRecord rec2 = brimquell::export_roadmap(again);
      CHECK(rec.states == rec2.states && rec.neighbor_ids == rec2.neighbor_ids);
      CHECK(rec.costs.size() == rec2.costs.size());
      CHECK(r.state_size() == 3 && r.n_states() == 300);
      const int n = brimquell::RoadmapInternals::vertex_count(r);
      int one_way = 0, rows = 0;
      for (int v = 0; v < n; ++v) {
        const brimquell::VertexView x = brimquell::RoadmapInternals::vertex(r, v);
        CHECK(world.state_free(body, x.state));
        for (int i = 0; i < x.rows; ++i) {
          const int w = x.neighbor_ids[i];
          const brimquell::VertexView y = brimquell::RoadmapInternals::vertex(r, w);
          const Steering s = brimquell::steer(model, body.rho, x.state, y.state);
          const bool go = world.motion_free(body, model, x.state, y.state);
          CHECK(x.costs[i] == (go ? s.length * s.length : kInf));
          // The row naming v in w's list holds the way back.
          double back = -1;
          for (int j = 0; j < y.rows; ++j)
            if (y.neighbor_ids[j] == v) back = y.costs[j];
          CHECK(back >= 0);
          CHECK(x.costs[i] < kInf || back < kInf);
          if (reverse) CHECK(back == x.costs[i]);
          one_way += (x.costs[i] == kInf) != (back == kInf);
          ++rows;
        }
      }
      CHECK(rows > 300);
      if (!reverse && body.kind == Body::kFootprint) CHECK(one_way > 0);
      if (reverse) CHECK(one_way == 0);
      // The record comes back exactly, ways back included; a restore that does not
      // expect per-side costs refuses it when some way is priced on its own.
      if (one_way > 0) {
        bool refused = false;
        try {
          brimquell::restore_roadmap(rec);
        } catch (const std::invalid_argument&) {
          refused = true;
        }
        CHECK(refused);
      }
      const brimquell::Roadmap restored = brimquell::restore_roadmap(rec, true);
      const brimquell::RoadmapRecord again_rec = brimquell::export_roadmap(restored);
      CHECK(again_rec.costs.size() == rec.costs.size());
      bool same = again_rec.neighbor_ids == rec.neighbor_ids;
      for (std::size_t i = 0; same && i < rec.costs.size(); ++i)
        same = again_rec.costs[i] == rec.costs[i];
      CHECK(same);
    }
  }
}

// The route search with a model finds the cheapest route by the steering's lengths,
// never along a way of +infinity, as a plain Dijkstra over the same weights does.
TEST(route_search_with_a_model_matches_dijkstra) {
  const PlanarWorld world(
      {box_of(2, 1, 2.004, 9), box_of(5, 0.5, 5.004, 6), box_of(7, 3, 7.004, 9.5)}, {0, 10, 0, 10});
  const Body box = bodies()[2];
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (const bool reverse : {false, true}) {
    const MotionModel model = MotionModel::diff_drive(reverse);
    const brimquell::Roadmap r =
        brimquell::build_seeded_roadmap(world, box, model, 250, 8, {9, 8, 7, 6}, 64);
    const int n = brimquell::RoadmapInternals::vertex_count(r);
    int found = 0;
    for (int trial = 0; trial < 20; ++trial) {
      double s[3], g[3];
      do {
        s[0] = 10 * u(rng), s[1] = 10 * u(rng), s[2] = kPi * (2 * u(rng) - 1);
      } while (!world.state_free(box, s));
      do {
        g[0] = 10 * u(rng), g[1] = 10 * u(rng), g[2] = kPi * (2 * u(rng) - 1);
      } while (!world.state_free(box, g));
      brimquell::RouteQuery q;
      q.start = {s[0], s[1]};
      q.goal = {g[0], g[1]};
      q.start_theta = s[2];
      q.goal_theta = g[2];
      q.rho = box.rho;
      q.model = model;
      q.poses = true;
      std::vector<double> to_link(static_cast<std::size_t>(n), kInf),
          from_link(static_cast<std::size_t>(n), kInf);
      for (int v = 0; v < n; ++v) {
        const double* x = brimquell::RoadmapInternals::vertex(r, v).state;
        if (world.motion_free(box, model, s, x)) {
          q.start_links.push_back(v);
          to_link[static_cast<std::size_t>(v)] = brimquell::steer(model, box.rho, s, x).length;
        }
        if (world.motion_free(box, model, x, g)) {
          q.goal_links.push_back(v);
          from_link[static_cast<std::size_t>(v)] = brimquell::steer(model, box.rho, x, g).length;
        }
      }
      const std::vector<int> route = brimquell::shortest_route(r, q);
      // Dijkstra over the vertices with the links as sources and sinks.
      std::vector<double> best = to_link;
      using Item = std::pair<double, int>;
      std::priority_queue<Item, std::vector<Item>, std::greater<Item>> open;
      for (int v = 0; v < n; ++v)
        if (best[static_cast<std::size_t>(v)] < kInf)
          open.push({best[static_cast<std::size_t>(v)], v});
      while (!open.empty()) {
        const auto [d, v] = open.top();
        open.pop();
        if (d > best[static_cast<std::size_t>(v)]) continue;
        const brimquell::VertexView x = brimquell::RoadmapInternals::vertex(r, v);
        for (int i = 0; i < x.rows; ++i) {
          if (x.costs[i] == kInf) continue;
          const double nd = d + std::sqrt(x.costs[i]);
          const auto w = static_cast<std::size_t>(x.neighbor_ids[i]);
          if (nd < best[w]) {
            best[w] = nd;
            open.push({nd, x.neighbor_ids[i]});
          }
        }
      }
      double want = kInf;
      for (int v = 0; v < n; ++v)
        want = std::min(want,
                        best[static_cast<std::size_t>(v)] + from_link[static_cast<std::size_t>(v)]);
      CHECK(route.empty() == (want == kInf));
      if (route.empty()) continue;
      ++found;
      // The route's own length, link by link and edge by edge, and every way of it free
      // in the travel direction.
      double got = 0.0;
      for (std::size_t i = 0; i + 1 < route.size(); ++i) {
        const int p = route[i], t = route[i + 1];
        const double* x =
            p == brimquell::kRouteStart ? s : brimquell::RoadmapInternals::vertex(r, p).state;
        const double* y =
            t == brimquell::kRouteGoal ? g : brimquell::RoadmapInternals::vertex(r, t).state;
        CHECK(world.motion_free(box, model, x, y));
        if (p == brimquell::kRouteStart || t == brimquell::kRouteGoal) {
          got += brimquell::steer(model, box.rho, x, y).length;
        } else {
          const brimquell::VertexView xv = brimquell::RoadmapInternals::vertex(r, p);
          double c = kInf;
          for (int j = 0; j < xv.rows; ++j)
            if (xv.neighbor_ids[j] == t) c = std::min(c, xv.costs[j]);
          CHECK(c < kInf);
          got += std::sqrt(c);
        }
      }
      CHECK(std::fabs(got - want) <= 1e-9 * std::max(1.0, want));
    }
    CHECK(found >= 5);
  }
}

// rrt_connect with a model returns states whose every consecutive motion is certified
// by the model (the goal's tree drives toward its root), reproducibly for a seed.
TEST(rrt_connect_with_a_model_drives_every_step) {
  const PlanarWorld world({box_of(3, 0, 3.2, 7), box_of(6, 3, 6.2, 10)}, {0, 10, 0, 10});
  for (const Body& body : bodies()) {
    for (const bool reverse : {false, true}) {
      const MotionModel model = MotionModel::diff_drive(reverse);
      const double s[3] = {1, 1, 0.5}, g[3] = {9, 9, -2.5};
      const auto r = brimquell::rrt_connect(world, body, model, s, g, {3, 1, 4, 1}, 5000, 1.5);
      const auto again = brimquell::rrt_connect(world, body, model, s, g, {3, 1, 4, 1}, 5000, 1.5);
      CHECK(r.states == again.states);
      CHECK(r.states.size() >= 9 && r.states.size() % 3 == 0);
      if (r.states.size() < 6) continue;
      CHECK(std::equal(s, s + 3, r.states.begin()));
      CHECK(std::equal(g, g + 3, r.states.end() - 3));
      for (std::size_t i = 0; i + 5 < r.states.size(); i += 3)
        CHECK(world.motion_free(body, model, &r.states[i], &r.states[i + 3]));
    }
  }
  // In open space the direct motion is the answer.
  const PlanarWorld open({}, {0, 10, 0, 10});
  const double s[3] = {1, 1, 0.5}, g[3] = {9, 9, -2.5};
  const auto r = brimquell::rrt_connect(open, Body::point(), MotionModel::diff_drive(false), s, g,
                                        {1, 1, 1, 1}, 100, 0.5);
  CHECK(r.states.size() == 6 && r.tree_states == 2);
}

// A poll that gives up (as a passed deadline does) leaves rrt_connect with the count of
// states in its trees and a build with the count of states built; a poll that never
// gives up changes nothing.
TEST(a_time_limit_leaves_with_the_work_done) {
  // The goal is sealed in: the trees never join.
  const PlanarWorld world({box_of(6, 6, 9, 6.2), box_of(6, 8.8, 9, 9), box_of(6, 6.2, 6.2, 8.8),
                           box_of(8.8, 6.2, 9, 8.8)},
                          {0, 10, 0, 10});
  const double s[3] = {1, 1, 0}, g[3] = {7.5, 7.5, 0};
  for (const MotionModel& model : {MotionModel::holonomic(), MotionModel::diff_drive(false)}) {
    int polls = 0;
    const std::function<void()> give_up_late = [&polls] {
      if (++polls == 500) throw brimquell::TimeLimitException();
    };
    long long done = -1;
    try {
      brimquell::rrt_connect(world, Body::point(), model, s, g, {5, 5, 5, 5}, 1 << 30, 0.5,
                             give_up_late);
    } catch (const brimquell::TimeLimitException& e) {
      done = e.done();
    }
    CHECK(polls == 500);
    CHECK(done >= 2 && done <= 501);
  }
  // A roadmap build: the check runs once before every state (and every motion test of
  // a body's build); a build whose check never gives up is the same.
  for (const Body& body : bodies()) {
    const auto plain = brimquell::build_seeded_roadmap(world, body, 300, 6, {2, 7, 1, 8}, 64);
    int polls = 0;
    const std::function<void()> count = [&polls] { ++polls; };
    brimquell::Roadmap checked = [&] {
      const brimquell::InterruptionScope scope(count);
      return brimquell::build_seeded_roadmap(world, body, 300, 6, {2, 7, 1, 8}, 64);
    }();
    CHECK(polls >= 300);
    const auto a = brimquell::export_roadmap(plain), b = brimquell::export_roadmap(checked);
    CHECK(a.states == b.states && a.neighbor_ids == b.neighbor_ids && a.costs == b.costs);
    int seen = 0;
    const std::function<void()> give_up = [&seen, polls] {
      if (++seen == polls / 2) throw brimquell::TimeLimitException();
    };
    long long done = -1;
    try {
      const brimquell::InterruptionScope scope(give_up);
      brimquell::build_seeded_roadmap(world, body, 300, 6, {2, 7, 1, 8}, 64);
    } catch (const brimquell::TimeLimitException& e) {
      done = e.done();
    }
    CHECK(done > 0 && done < 300);
  }
  // Deadlines: refused unless positive and finite; a short one passes.
  for (const double bad : {0.0, -1.0, kInf, std::nan("")}) {
    bool refused = false;
    try {
      brimquell::Deadline::after(bad);
    } catch (const std::invalid_argument&) {
      refused = true;
    }
    CHECK(refused);
  }
  CHECK(!brimquell::Deadline().passed());
  CHECK(!brimquell::Deadline::after(3600.0).passed());
  const brimquell::Deadline soon = brimquell::Deadline::after(1e-6);
  while (!soon.passed()) {
  }
  CHECK(soon.is_set());
}

}  // namespace

int main() {
  int passed = 0, failed = 0;
  for (const Case& c : cases()) {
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
