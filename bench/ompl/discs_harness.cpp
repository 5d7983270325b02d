// OMPL as the peer for single point queries: RRT-Connect, and PRM until its first
// solution, in a 2-D real vector space, in one of two worlds written by bench_single.py:
//
//   discs: a box and circles, the cheapest checker there is: a point is valid when it
//          lies in no circle (squared distance to each centre against its radius);
//   grid:  an occupancy grid, a point valid when its cell is free (a cell lookup).
//
// Motions are checked by OMPL's default motion validator at its default resolution.
//
// The world file:
//   discs X0 Y0 X1 Y1 N            then N lines "cx cy r"
//   grid ROWS COLS RESOLUTION X0 Y0 then ROWS lines of COLS characters '0' free, '1'
//                                  blocked; the first line is the top
// The problems file: one "sx sy gx gy" per line.
//
// usage: discs_harness rrt|prm WORLD PROBLEMS BUDGET_SECONDS SEED
//   one line per problem: index solved seconds_to_first path_length
#include <ompl/base/PlannerTerminationCondition.h>
#include <ompl/base/ProblemDefinition.h>
#include <ompl/base/ScopedState.h>
#include <ompl/base/SpaceInformation.h>
#include <ompl/base/spaces/RealVectorStateSpace.h>
#include <ompl/geometric/PathGeometric.h>
#include <ompl/geometric/planners/prm/PRM.h>
#include <ompl/geometric/planners/rrt/RRTConnect.h>
#include <ompl/util/RandomNumbers.h>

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

struct World {
  bool grid = false;
  double x0 = 0, y0 = 0, x1 = 1, y1 = 1;
  std::vector<double> cx, cy, r2;  // discs
  int rows = 0, cols = 0;
  double resolution = 1;
  std::vector<char> blocked;  // grid, row 0 at the bottom

  bool valid(double x, double y) const {
    if (!grid) {
      for (std::size_t i = 0; i < cx.size(); ++i) {
        const double dx = x - cx[i], dy = y - cy[i];
        if (dx * dx + dy * dy <= r2[i]) return false;
      }
      return true;
    }
    int c = static_cast<int>(std::floor((x - x0) / resolution));
    int r = static_cast<int>(std::floor((y - y0) / resolution));
    if (c == cols) c = cols - 1;  // the upper and right edges belong to the last cells
    if (r == rows) r = rows - 1;
    if (c < 0 || r < 0 || c >= cols || r >= rows) return false;
    return !blocked[static_cast<std::size_t>(r) * cols + c];
  }
};

static bool read_world(const char* file, World& w) {
  std::ifstream in(file);
  std::string kind;
  in >> kind;
  if (kind == "discs") {
    std::size_t n = 0;
    in >> w.x0 >> w.y0 >> w.x1 >> w.y1 >> n;
    for (std::size_t i = 0; i < n; ++i) {
      double x, y, r;
      in >> x >> y >> r;
      w.cx.push_back(x);
      w.cy.push_back(y);
      w.r2.push_back(r * r);
    }
  } else if (kind == "grid") {
    w.grid = true;
    in >> w.rows >> w.cols >> w.resolution >> w.x0 >> w.y0;
    w.x1 = w.x0 + w.cols * w.resolution;
    w.y1 = w.y0 + w.rows * w.resolution;
    w.blocked.assign(static_cast<std::size_t>(w.rows) * w.cols, 0);
    for (int line = 0; line < w.rows; ++line) {
      std::string s;
      in >> s;
      if (static_cast<int>(s.size()) != w.cols) return false;
      const int r = w.rows - 1 - line;
      for (int c = 0; c < w.cols; ++c)
        w.blocked[static_cast<std::size_t>(r) * w.cols + c] = s[c] == '1';
    }
  } else {
    return false;
  }
  return static_cast<bool>(in);
}

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc != 6 || (mode != "rrt" && mode != "prm")) {
    std::cerr << "usage: discs_harness rrt|prm WORLD PROBLEMS BUDGET_SECONDS SEED\n";
    return 2;
  }
  World w;
  if (!read_world(argv[2], w)) {
    std::cerr << "could not read the world file\n";
    return 2;
  }
  const double budget = std::atof(argv[4]);
  ompl::msg::setLogLevel(ompl::msg::LOG_ERROR);
  ompl::RNG::setSeed(static_cast<std::uint_fast32_t>(std::atol(argv[5])));

  auto space = std::make_shared<ob::RealVectorStateSpace>(2);
  ob::RealVectorBounds bounds(2);
  bounds.setLow(0, w.x0);
  bounds.setHigh(0, w.x1);
  bounds.setLow(1, w.y0);
  bounds.setHigh(1, w.y1);
  space->setBounds(bounds);
  auto si = std::make_shared<ob::SpaceInformation>(space);
  si->setStateValidityChecker([&w](const ob::State* s) {
    const auto* v = s->as<ob::RealVectorStateSpace::StateType>();
    return w.valid(v->values[0], v->values[1]);
  });
  si->setup();

  std::ifstream in(argv[3]);
  double p[4];
  int index = 0;
  while (in >> p[0] >> p[1] >> p[2] >> p[3]) {
    ob::ScopedState<> start(space), goal(space);
    start[0] = p[0];
    start[1] = p[1];
    goal[0] = p[2];
    goal[1] = p[3];
    auto pdef = std::make_shared<ob::ProblemDefinition>(si);
    pdef->setStartAndGoalStates(start, goal);
    std::shared_ptr<ob::Planner> planner;
    if (mode == "rrt")
      planner = std::make_shared<og::RRTConnect>(si);
    else
      planner = std::make_shared<og::PRM>(si);
    planner->setProblemDefinition(pdef);
    planner->setup();
    // PRM's solve stops at its first solution when no optimisation objective asks for
    // more (the problem's default objective is satisfied by any path).
    const auto t0 = std::chrono::steady_clock::now();
    const ob::PlannerStatus status = planner->solve(ob::timedPlannerTerminationCondition(budget));
    const auto t1 = std::chrono::steady_clock::now();
    const bool solved = status == ob::PlannerStatus::EXACT_SOLUTION;
    double length = NAN;
    if (solved) length = pdef->getSolutionPath()->as<og::PathGeometric>()->length();
    std::printf("%d %d %.7f %.9g\n", index, solved ? 1 : 0,
                std::chrono::duration<double>(t1 - t0).count(), length);
    std::fflush(stdout);
    ++index;
  }
  return 0;
}
