// rrt_connect: a single-query planner for any body. Two trees, rooted at the start and
// at the goal, grow toward each other: one is extended toward a random configuration by
// at most `range` (the body's metric: Euclidean for points and discs, SE(2) for
// footprints), then the other is grown greedily toward the new state, step after step,
// until it reaches it or is blocked; then they swap roles. Every state is free and every
// motion passes the world's (certified) motion test for the body. Random configurations
// come from the package's seeded engine, so a seed gives the same path, bit for bit.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/motion/steering.hpp"
#include "core/robot/body.hpp"
#include "core/world/planar_world.hpp"

namespace brimquell {

struct RrtConnectResult {
  // The path's states, start first (dim() values each, interleaved); empty when the
  // trees did not join.
  std::vector<double> states;
  int tree_states = 0;  // states in both trees at the end (the roots included)
  long long draws = 0;  // random configurations drawn (attempts to extend a tree)
};

// Start and goal must be free (the caller checks them). Stops without a path once the
// trees hold `max_states` states together, or once kRrtDrawsPerState * max_states
// random configurations were drawn (trees that cannot grow store nothing; a step that
// rounds back onto its own start counts as blocked). `poll`, when set, runs before
// every growth step (it may throw to abandon the search; a TimeLimitException leaves
// with the count of states in the trees as its done()). Throws
// std::invalid_argument for a range that is not positive and finite or max_states below 2.
// With `clearance` > 0 every state and motion keeps that clearance (PlanarWorld's tests
// with it); start and goal must keep it too (the caller checks them).
RrtConnectResult rrt_connect(const PlanarWorld& world, const Body& body, const double* start,
                             const double* goal, const std::array<std::uint64_t, 4>& seed,
                             int max_states, double range, const std::function<void()>& poll = {},
                             double clearance = 0.0);

// The same for a robot moving by `model`; a holonomic model is exactly the planner
// above. With any other, start, goal and every state are poses (3 values) for every
// body; the nearest tree state is found by the SE(2) metric with
// model.neighbor_rho(body.rho), and a step goes `range` along the model's steering
// (its length) or to the target when that is nearer. The start's tree grows forward:
// its new state x is reached from its parent p by the motion p -> x. The goal's tree
// grows backward: x reaches its parent by x -> p, x lying `range` before p on the
// steering from the target to p. Every consecutive pair (s[i], s[i + 1]) of the
// returned states is joined by the certified motion steer(model, body.rho, s[i],
// s[i + 1]) (PlanarWorld::motion_free). The direct motion from start to goal is tried
// first. A car model's steering may throw.
RrtConnectResult rrt_connect(const PlanarWorld& world, const Body& body, const MotionModel& model,
                             const double* start, const double* goal,
                             const std::array<std::uint64_t, 4>& seed, int max_states, double range,
                             const std::function<void()>& poll = {}, double clearance = 0.0);

}  // namespace brimquell
