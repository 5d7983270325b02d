// OMPL as the peer for a rectangular robot on an occupancy grid: RRT-Connect queries
// and PRM growth in SE(2) (RRT-Connect also in OMPL's Dubins and Reeds-Shepp car
// spaces), with a validity checker that rasterises the robot's
// rectangle over the grid's cells (any occupied or unknown cell it meets, or any part
// outside the map, makes the pose invalid). Motions are checked at half a cell.
//
// The grid file, written by bench_robots.py:
//   <rows> <cols> <resolution> <x0> <y0>
//   <rows lines of cols characters, '0' free and '1' blocked; the first line is the top>
// The problems file: one "sx sy stheta gx gy gtheta" per line.
//
// The SE(2) metric is the one brimquell uses for a footprint, |dxy| + rho * |turn|
// (rho: the rectangle's largest vertex distance from its centre), set as the weight of
// the rotation subspace; path lengths are measured by it. In the car spaces the metric
// is the space's own (the length of the shortest car path, in metres), the lengths are
// the space's distances along the path, and motions are checked by the space's own
// motion validator at the same half-cell resolution (of the car's travel).
//
// usage:
//   rrt_harness rrt GRID PROBLEMS LENGTH WIDTH BUDGET_SECONDS SEED [SPACE TURNING_RADIUS]
//     SPACE: se2 (the default), dubins or reeds-shepp
//     one line per problem: index solved seconds_to_first simplify_seconds
//       raw_length simplified_length
//   rrt_harness prm GRID LENGTH WIDTH STATES K
//     one line: states edges seconds
#include <ompl/base/PlannerTerminationCondition.h>
#include <ompl/base/ProblemDefinition.h>
#include <ompl/base/ScopedState.h>
#include <ompl/base/SpaceInformation.h>
#include <ompl/base/spaces/DubinsStateSpace.h>
#include <ompl/base/spaces/ReedsSheppStateSpace.h>
#include <ompl/base/spaces/SE2StateSpace.h>
#include <ompl/geometric/PathGeometric.h>
#include <ompl/geometric/PathSimplifier.h>
#include <ompl/geometric/planners/prm/PRM.h>
#include <ompl/geometric/planners/rrt/RRTConnect.h>
#include <ompl/util/RandomNumbers.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace ob = ompl::base;
namespace og = ompl::geometric;

struct Grid {
  int rows = 0, cols = 0;
  double res = 0, x0 = 0, y0 = 0;
  std::vector<unsigned char> blocked;  // row 0 is the bottom here
  bool at(int i, int j) const { return blocked[static_cast<std::size_t>(i) * cols + j] != 0; }
};

static bool read_grid(const char* file, Grid& g) {
  std::ifstream in(file);
  in >> g.rows >> g.cols >> g.res >> g.x0 >> g.y0;
  if (!in || g.rows <= 0 || g.cols <= 0) return false;
  g.blocked.assign(static_cast<std::size_t>(g.rows) * g.cols, 1);
  std::string line;
  for (int r = 0; r < g.rows; ++r) {
    in >> line;
    if (!in || static_cast<int>(line.size()) != g.cols) return false;
    const int i = g.rows - 1 - r;
    for (int j = 0; j < g.cols; ++j)
      g.blocked[static_cast<std::size_t>(i) * g.cols + j] = line[j] == '1';
  }
  return true;
}

// A rectangle of the given length (along its heading) and width, centred on the pose.
struct Robot {
  double half_l, half_w;
  double rho() const { return std::hypot(half_l, half_w); }
};

// Whether the rotated rectangle at (x, y, th) meets no blocked cell and lies inside the
// map: for each row of cells the rectangle spans, the x-range of the rectangle within
// that row's strip, and every cell overlapping it (closed intervals: touching counts).
static bool pose_free(const Grid& g, const Robot& r, double x, double y, double th) {
  const double c = std::cos(th), s = std::sin(th);
  double vx[4], vy[4];
  const double lx[4] = {r.half_l, -r.half_l, -r.half_l, r.half_l};
  const double ly[4] = {r.half_w, r.half_w, -r.half_w, -r.half_w};
  double ymin = 1e300, ymax = -1e300, xmin = 1e300, xmax = -1e300;
  for (int k = 0; k < 4; ++k) {
    vx[k] = x + c * lx[k] - s * ly[k];
    vy[k] = y + s * lx[k] + c * ly[k];
    ymin = std::min(ymin, vy[k]);
    ymax = std::max(ymax, vy[k]);
    xmin = std::min(xmin, vx[k]);
    xmax = std::max(xmax, vx[k]);
  }
  const double X1 = g.x0 + g.cols * g.res, Y1 = g.y0 + g.rows * g.res;
  if (xmin < g.x0 || ymin < g.y0 || xmax > X1 || ymax > Y1) return false;
  const int i0 = std::max(0, static_cast<int>(std::floor((ymin - g.y0) / g.res)));
  const int i1 = std::min(g.rows - 1, static_cast<int>(std::floor((ymax - g.y0) / g.res)));
  for (int i = i0; i <= i1; ++i) {
    const double sy0 = std::max(ymin, g.y0 + i * g.res);
    const double sy1 = std::min(ymax, g.y0 + (i + 1) * g.res);
    double lo = 1e300, hi = -1e300;
    for (int k = 0; k < 4; ++k) {
      const double ax = vx[k], ay = vy[k], bx = vx[(k + 1) % 4], by = vy[(k + 1) % 4];
      if (ay >= sy0 && ay <= sy1) {
        lo = std::min(lo, ax);
        hi = std::max(hi, ax);
      }
      const double ey0 = std::min(ay, by), ey1 = std::max(ay, by);
      for (double sy : {sy0, sy1}) {
        if (ey1 > ey0 && sy >= ey0 && sy <= ey1) {
          const double t = (sy - ay) / (by - ay);
          const double ex = ax + t * (bx - ax);
          lo = std::min(lo, ex);
          hi = std::max(hi, ex);
        }
      }
    }
    if (lo > hi) continue;
    const int j0 = std::max(0, static_cast<int>(std::floor((lo - g.x0) / g.res)));
    const int j1 = std::min(g.cols - 1, static_cast<int>(std::floor((hi - g.x0) / g.res)));
    for (int j = j0; j <= j1; ++j)
      if (g.at(i, j)) return false;
  }
  return true;
}

// The state space a run plans in: SE(2) with our metric, or one of OMPL's car spaces.
struct Space {
  std::string kind = "se2";
  double turning_radius = 0;
  bool car() const { return kind != "se2"; }
};

static std::shared_ptr<ob::SE2StateSpace> new_space(const Space& kind) {
  if (kind.kind == "dubins") return std::make_shared<ob::DubinsStateSpace>(kind.turning_radius);
  if (kind.kind == "reeds-shepp")
    return std::make_shared<ob::ReedsSheppStateSpace>(kind.turning_radius);
  return std::make_shared<ob::SE2StateSpace>();
}

static ob::SpaceInformationPtr make_space(const Grid& g, const Robot& r, const Space& kind = {}) {
  auto space = new_space(kind);
  ob::RealVectorBounds b(2);
  b.setLow(0, g.x0);
  b.setHigh(0, g.x0 + g.cols * g.res);
  b.setLow(1, g.y0);
  b.setHigh(1, g.y0 + g.rows * g.res);
  space->setBounds(b);
  if (!kind.car()) space->setSubspaceWeight(1, r.rho());
  auto si = std::make_shared<ob::SpaceInformation>(space);
  if (kind.kind == "dubins")
    si->setMotionValidator(std::make_shared<ob::DubinsMotionValidator>(si));
  else if (kind.kind == "reeds-shepp")
    si->setMotionValidator(std::make_shared<ob::ReedsSheppMotionValidator>(si));
  si->setStateValidityChecker([&g, r](const ob::State* s) {
    const auto* p = s->as<ob::SE2StateSpace::StateType>();
    return pose_free(g, r, p->getX(), p->getY(), p->getYaw());
  });
  si->setStateValidityCheckingResolution(0.5 * g.res / space->getMaximumExtent());
  si->setup();
  return si;
}

static double our_length(const og::PathGeometric& path, double rho) {
  double total = 0;
  for (std::size_t i = 1; i < path.getStateCount(); ++i) {
    const auto* a = path.getState(i - 1)->as<ob::SE2StateSpace::StateType>();
    const auto* b = path.getState(i)->as<ob::SE2StateSpace::StateType>();
    double turn = std::fabs(b->getYaw() - a->getYaw());
    if (turn > M_PI) turn = 2 * M_PI - turn;
    total += std::hypot(b->getX() - a->getX(), b->getY() - a->getY()) + rho * turn;
  }
  return total;
}

static int run_rrt(const Grid& g, const Robot& r, const char* problems, double budget,
                   const Space& kind) {
  auto si = make_space(g, r, kind);
  // Our metric in SE(2); the space's own distance (metres of car travel) for the cars.
  const auto length = [&](const og::PathGeometric& path) {
    return kind.car() ? path.length() : our_length(path, r.rho());
  };
  std::ifstream in(problems);
  double p[6];
  int index = 0;
  while (in >> p[0] >> p[1] >> p[2] >> p[3] >> p[4] >> p[5]) {
    ob::ScopedState<ob::SE2StateSpace> start(si->getStateSpace()), goal(si->getStateSpace());
    start->setXY(p[0], p[1]);
    start->setYaw(p[2]);
    goal->setXY(p[3], p[4]);
    goal->setYaw(p[5]);
    auto pdef = std::make_shared<ob::ProblemDefinition>(si);
    pdef->setStartAndGoalStates(start, goal);
    og::RRTConnect planner(si);
    planner.setProblemDefinition(pdef);
    planner.setup();
    const auto t0 = std::chrono::steady_clock::now();
    const ob::PlannerStatus status = planner.solve(ob::timedPlannerTerminationCondition(budget));
    const auto t1 = std::chrono::steady_clock::now();
    const bool solved = status == ob::PlannerStatus::EXACT_SOLUTION;
    double raw = NAN, simple = NAN, t_simplify = 0;
    if (solved) {
      auto& path = *pdef->getSolutionPath()->as<og::PathGeometric>();
      raw = length(path);
      og::PathSimplifier simplifier(si);
      const auto t2 = std::chrono::steady_clock::now();
      simplifier.simplifyMax(path);
      const auto t3 = std::chrono::steady_clock::now();
      t_simplify = std::chrono::duration<double>(t3 - t2).count();
      simple = length(path);
    }
    std::printf("%d %d %.6f %.6f %.9g %.9g\n", index, solved ? 1 : 0,
                std::chrono::duration<double>(t1 - t0).count(), t_simplify, raw, simple);
    std::fflush(stdout);
    ++index;
  }
  return 0;
}

static int run_prm(const Grid& g, const Robot& r, unsigned states, unsigned k) {
  auto si = make_space(g, r);
  auto pdef = std::make_shared<ob::ProblemDefinition>(si);
  og::PRM prm(si);
  prm.setProblemDefinition(pdef);
  prm.setMaxNearestNeighbors(k);
  prm.setup();
  const auto t0 = std::chrono::steady_clock::now();
  prm.growRoadmap(
      ob::PlannerTerminationCondition([&prm, states] { return prm.milestoneCount() >= states; }));
  const auto t1 = std::chrono::steady_clock::now();
  std::printf("%u %u %.6f\n", prm.milestoneCount(), prm.edgeCount(),
              std::chrono::duration<double>(t1 - t0).count());
  return 0;
}

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "rrt" && (argc == 8 || argc == 10)) || (mode == "prm" && argc == 7))) {
    std::cerr << "usage: rrt_harness rrt GRID PROBLEMS LENGTH WIDTH BUDGET SEED "
                 "[se2|dubins|reeds-shepp TURNING_RADIUS]\n"
                 "       rrt_harness prm GRID LENGTH WIDTH STATES K\n";
    return 2;
  }
  Grid g;
  if (!read_grid(argv[2], g)) {
    std::cerr << "could not read the grid file\n";
    return 2;
  }
  ompl::msg::setLogLevel(ompl::msg::LOG_ERROR);
  if (mode == "rrt") {
    ompl::RNG::setSeed(static_cast<std::uint_fast32_t>(std::atol(argv[7])));
    const Robot r{0.5 * std::atof(argv[4]), 0.5 * std::atof(argv[5])};
    Space kind;
    if (argc == 10) {
      kind.kind = argv[8];
      kind.turning_radius = std::atof(argv[9]);
      if ((kind.kind != "se2" && kind.kind != "dubins" && kind.kind != "reeds-shepp") ||
          (kind.car() && !(kind.turning_radius > 0))) {
        std::cerr << "unknown space or turning radius not positive\n";
        return 2;
      }
    }
    return run_rrt(g, r, argv[3], std::atof(argv[6]), kind);
  }
  const Robot r{0.5 * std::atof(argv[3]), 0.5 * std::atof(argv[4])};
  return run_prm(g, r, static_cast<unsigned>(std::atol(argv[5])),
                 static_cast<unsigned>(std::atol(argv[6])));
}
