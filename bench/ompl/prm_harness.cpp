// Times OMPL's PRM growing a roadmap in a planar world of polygon obstacles, as a
// peer for build_prm. The world comes from a text file written by the benchmark:
//
//   <number of polygons>
//   <n> x0 y0 x1 y1 ... (one polygon per line)
//
// The space is the unit square (or the bounds given on the command line); a state is
// valid when no polygon contains it; edges are checked by OMPL's default motion
// validator. The roadmap grows, single-threaded, until it holds the requested number
// of milestones, each connected to at most k nearest milestones.
//
// usage: prm_harness WORLD_FILE STATES K [LO HI]
// prints one line: states edges seconds
#include <ompl/base/ProblemDefinition.h>
#include <ompl/base/SpaceInformation.h>
#include <ompl/base/spaces/RealVectorStateSpace.h>
#include <ompl/geometric/planners/prm/PRM.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <vector>

namespace ob = ompl::base;
namespace og = ompl::geometric;

struct Ring {
  std::vector<double> x, y;
  double min_x, max_x, min_y, max_y;
};

// Even-odd crossing test with a bounding-box reject.
static bool inside(const Ring& r, double px, double py) {
  if (px < r.min_x || px > r.max_x || py < r.min_y || py > r.max_y) return false;
  bool in = false;
  const std::size_t n = r.x.size();
  for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
    if ((r.y[i] > py) != (r.y[j] > py) &&
        px < (r.x[j] - r.x[i]) * (py - r.y[i]) / (r.y[j] - r.y[i]) + r.x[i])
      in = !in;
  }
  return in;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: prm_harness WORLD_FILE STATES K [LO HI]\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  const unsigned states = static_cast<unsigned>(std::atol(argv[2]));
  const unsigned k = static_cast<unsigned>(std::atol(argv[3]));
  const double lo = argc > 5 ? std::atof(argv[4]) : 0.0;
  const double hi = argc > 5 ? std::atof(argv[5]) : 1.0;

  std::size_t count = 0;
  in >> count;
  std::vector<Ring> rings(count);
  for (Ring& r : rings) {
    std::size_t n = 0;
    in >> n;
    r.x.resize(n);
    r.y.resize(n);
    for (std::size_t i = 0; i < n; ++i) in >> r.x[i] >> r.y[i];
    r.min_x = r.max_x = r.x[0];
    r.min_y = r.max_y = r.y[0];
    for (std::size_t i = 1; i < n; ++i) {
      r.min_x = std::min(r.min_x, r.x[i]);
      r.max_x = std::max(r.max_x, r.x[i]);
      r.min_y = std::min(r.min_y, r.y[i]);
      r.max_y = std::max(r.max_y, r.y[i]);
    }
  }
  if (!in) {
    std::cerr << "could not read the world file\n";
    return 2;
  }

  ompl::msg::setLogLevel(ompl::msg::LOG_WARN);
  auto space = std::make_shared<ob::RealVectorStateSpace>(2);
  space->setBounds(lo, hi);
  auto si = std::make_shared<ob::SpaceInformation>(space);
  si->setStateValidityChecker([&rings](const ob::State* s) {
    const auto* v = s->as<ob::RealVectorStateSpace::StateType>();
    for (const Ring& r : rings)
      if (inside(r, v->values[0], v->values[1])) return false;
    return true;
  });
  si->setup();

  auto pdef = std::make_shared<ob::ProblemDefinition>(si);
  ob::ScopedState<> start(space), goal(space);
  start[0] = start[1] = lo;
  goal[0] = goal[1] = hi;
  pdef->setStartAndGoalStates(start, goal);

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
