// QueryConnection: the rule that ends a single query's roadmap build once the query can
// be answered. Between two batches of the build (a StopRule) it reads the states added
// since it last looked: each state's edges to earlier states join their components (a
// union-find over the vertices), and each state is joined to the query's start when
// the motion from the start to it is free, to its goal when the motion from it to the
// goal is. Start and goal in one component mean that a route exists through the
// roadmap as built; the build then goes on by a further fraction of the states it
// holds (`further`, rounded up to whole batches), so that the route has states to
// improve on, and ends.
//
// Components ignore the direction of edges: for a model whose motions are not
// symmetric they only suggest a route (the caller's search decides).
#pragma once

#include <vector>

#include "core/graph/roadmap.hpp"
#include "core/motion/steering.hpp"
#include "core/robot/body.hpp"
#include "core/world/planar_world.hpp"

namespace brimquell {

class QueryConnection {
 public:
  // start and goal hold the states' values (body.dim(), or 3 with a model other than
  // holonomic); they are copied. Throws std::invalid_argument for a `further` that is
  // negative or not finite.
  QueryConnection(const PlanarWorld& world, const Body& body, const MotionModel& model,
                  const double* start, const double* goal, double clearance, double further);

  // The StopRule: true once the roadmap of `built` states may end the build.
  bool operator()(const Roadmap& roadmap, int built);

  // The count of states at which start and goal first were in one component, or -1.
  int connected_at() const noexcept { return connected_at_; }

 private:
  int find(int v) noexcept;
  void unite(int a, int b) noexcept;
  bool free(const double* a, const double* b) const;

  const PlanarWorld& world_;
  Body body_;
  MotionModel model_;
  std::vector<double> start_, goal_;
  double clearance_;
  double further_;
  std::vector<int> parent_;  // 0: the start, 1: the goal, v + 2: vertex v
  int seen_ = 0;             // vertices read so far
  int connected_at_ = -1;
};

}  // namespace brimquell
