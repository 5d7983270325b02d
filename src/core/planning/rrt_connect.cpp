#include "core/planning/rrt_connect.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "core/errors.hpp"
#include "core/limits.hpp"
#include "core/planning/seeded_prm.hpp"
#include "core/robot/se2.hpp"
#include "core/spatial/pose_grid.hpp"

namespace brimquell {
namespace {

// A tree's states (3 values each, theta 0 for planar ones) and parents. Its pose grid,
// which answers the nearest queries, is filled only once a scan would be slower: a
// planar tree of up to kRrtLinearNearestStates states is scanned instead (the same
// answers), so a small query never lays a grid out. The grid then receives the states
// in their order, as it would have one by one.
class Tree {
 public:
  Tree(int dim, const Box& bounds, double rho) : dim_(dim), bounds_(bounds), rho_(rho) {
    coords_.reserve(3 * static_cast<std::size_t>(kRrtLinearNearestStates));
    parent.reserve(kRrtLinearNearestStates);
    if (dim != 2) make_grid();
  }
  std::vector<int> parent;

  int size() const noexcept { return static_cast<int>(parent.size()); }
  const double* state(int i) const noexcept { return &coords_[static_cast<std::size_t>(i) * 3]; }
  int add(const double* q, int from) {
    const int i = size();
    parent.push_back(from);
    coords_.push_back(q[0]);
    coords_.push_back(q[1]);
    coords_.push_back(dim_ == 3 ? q[2] : 0.0);
    if (grid_)
      grid_->insert(q, 0);
    else if (size() > kRrtLinearNearestStates)
      make_grid();
    return i;
  }
  // The pose grid over the states (filled now if it was not yet).
  const PoseGrid& grid() {
    if (!grid_) make_grid();
    return *grid_;
  }
  // The nearest state of a planar tree: the grid's answer (the smallest distance as
  // PoseGrid::distance computes it, sqrt(dx^2 + dy^2), ties to the lower index). A
  // small tree is scanned in index order instead, which is faster than a walk through
  // the grid's rings for trees of up to a few hundred states. The rounded square root
  // is monotone, so a squared distance not below the best one seen cannot give a
  // smaller distance and needs no root; best_d stays the root of best_d2.
  int nearest_planar(const double* q) const {
    if (grid_) return grid_->nearest(q);
    const int n = size();
    if (n == 0) return -1;
    const double* s = state(0);
    double dx = s[0] - q[0], dy = s[1] - q[1];
    double best_d2 = dx * dx + dy * dy;
    double best_d = std::sqrt(best_d2);
    int best = 0;
    for (int i = 1; i < n; ++i) {
      s = state(i);
      dx = s[0] - q[0];
      dy = s[1] - q[1];
      const double d2 = dx * dx + dy * dy;
      if (!(d2 < best_d2)) continue;
      best_d2 = d2;
      const double d = std::sqrt(d2);
      if (d < best_d) {
        best_d = d;
        best = i;
      }
    }
    return best;
  }

 private:
  void make_grid() {
    grid_.emplace(dim_, bounds_, rho_);
    double q[3];
    for (int i = 0; i < size(); ++i) {
      std::copy(state(i), state(i) + 3, q);
      grid_->insert(q, 0);
    }
  }

  int dim_;
  Box bounds_;
  double rho_;
  std::vector<double> coords_;
  std::optional<PoseGrid> grid_;
};

enum class Grow { kBlocked, kAdvanced, kReached };

// The two trees grown toward each other. nearest(tree, backward, target) picks the
// tree state to grow from; step(backward, near, target, out) proposes
// the state one step from tree state `near` toward `target` (for the goal's tree,
// `backward`: a state from which `near` is reached), tests it and its motion, and
// says whether it was blocked, advanced or reached the target (out then equal to it).
template <typename Nearest, typename Step>
RrtConnectResult connect_trees(const PlanarWorld& world, int dim, double rho, const double* start,
                               const double* goal, const std::array<std::uint64_t, 4>& seed,
                               int max_states, const std::function<void()>& poll, Nearest&& nearest,
                               Step&& step_toward) {
  const Box& box = world.bounds();
  SeededEngine engine(seed);
  Tree from_start(dim, box, rho), from_goal(dim, box, rho);
  from_start.add(start, -1);
  from_goal.add(goal, -1);
  RrtConnectResult result;
  const auto path_of = [&](const Tree& a, int ia, const Tree& b, int ib) {
    // a is the start's tree: its branch from the root to ia, then b's from ib back to
    // its root (the goal).
    std::vector<int> branch;
    for (int i = ia; i >= 0; i = a.parent[static_cast<std::size_t>(i)]) branch.push_back(i);
    std::reverse(branch.begin(), branch.end());
    for (const int i : branch)
      result.states.insert(result.states.end(), a.state(i), a.state(i) + dim);
    for (int i = ib; i >= 0; i = b.parent[static_cast<std::size_t>(i)])
      result.states.insert(result.states.end(), b.state(i), b.state(i) + dim);
  };
  // One step of `tree` toward `target`: from its nearest state by at most `range`.
  double step[3];
  // Every growth polls: a growth (a nearest query and a motion test) costs far more
  // than the poll's look at the clock, and may itself be slow for a footprint or a
  // car, so that a time limit is kept closely.
  const auto grow = [&](Tree& tree, const double* target, int& added) {
    if (poll) {
      try {
        poll();
      } catch (TimeLimitException& e) {
        e.set_done(from_start.size() + from_goal.size());
        throw;
      }
    }
    const bool backward = &tree == &from_goal;
    const int near = nearest(tree, backward, target);
    const Grow outcome = step_toward(backward, tree.state(near), target, step);
    if (outcome != Grow::kBlocked) added = tree.add(step, near);
    return outcome;
  };

  Tree* a = &from_start;
  Tree* b = &from_goal;
  double target[3];
  // Draws are bounded as well as stored states: trees that cannot grow (sealed in, or
  // a range too short to move) store nothing, and would otherwise draw forever.
  const long long max_draws = kRrtDrawsPerState * static_cast<long long>(max_states);
  long long draws = 0;
  while (a->size() + b->size() < max_states && draws < max_draws) {
    ++draws;
    target[0] = engine.uniform(box.min_x, box.max_x);
    target[1] = engine.uniform(box.min_y, box.max_y);
    if (dim == 3) target[2] = wrap_angle(engine.uniform(-kPi, kPi));
    int added = -1;
    if (grow(*a, target, added) != Grow::kBlocked) {
      double fresh[3];
      std::copy(a->state(added), a->state(added) + dim, fresh);
      // Connect: the other tree steps toward the new state until it reaches it or is
      // blocked.
      for (;;) {
        if (a->size() + b->size() >= max_states) break;
        int reached = -1;
        const Grow g = grow(*b, fresh, reached);
        if (g == Grow::kBlocked) break;
        if (g == Grow::kReached) {
          // b's new state equals fresh: the trees are joined there.
          const int b_parent = b->parent[static_cast<std::size_t>(reached)];
          if (a == &from_start)
            path_of(*a, added, *b, b_parent);
          else
            path_of(*b, b_parent, *a, added);
          result.tree_states = a->size() + b->size();
          result.draws = draws;
          return result;
        }
      }
    }
    std::swap(a, b);
  }
  result.tree_states = a->size() + b->size();
  result.draws = draws;
  return result;
}

void check_arguments(int max_states, double range) {
  if (!(std::isfinite(range) && range > 0.0))
    throw std::invalid_argument("range must be positive and finite");
  if (max_states < 2) throw std::invalid_argument("max_states must be at least 2");
}

RrtConnectResult joined_directly(const double* start, const double* goal, int dim) {
  RrtConnectResult result;
  result.states.insert(result.states.end(), start, start + dim);
  result.states.insert(result.states.end(), goal, goal + dim);
  result.tree_states = 2;
  return result;
}

}  // namespace

RrtConnectResult rrt_connect(const PlanarWorld& world, const Body& body, const double* start,
                             const double* goal, const std::array<std::uint64_t, 4>& seed,
                             int max_states, double range, const std::function<void()>& poll,
                             double clearance) {
  check_arguments(max_states, range);
  const int dim = body.dim();
  const double rho = dim == 3 ? body.rho : 0.0;
  const auto distance = [&](const double* a, const double* b) {
    if (dim == 3) return se2_distance(a, b, rho);
    const double dx = b[0] - a[0], dy = b[1] - a[1];
    return std::sqrt(dx * dx + dy * dy);
  };
  const bool bare_point = body.kind == Body::kPoint && !(clearance > 0.0);
  // Straight motions are the same both ways, so both trees step alike.
  const auto step_toward = [&](bool, const double* from, const double* target, double* step) {
    const double d = distance(from, target);
    Grow outcome = Grow::kReached;
    if (d > range) {
      const double s = range / d;
      if (dim == 3) {
        se2_interpolate(from, target, s, step);
      } else {
        step[0] = from[0] + s * (target[0] - from[0]);
        step[1] = from[1] + s * (target[1] - from[1]);
      }
      outcome = Grow::kAdvanced;
      // A step that rounds back onto its own start (a range below the coordinates'
      // resolution) grows nothing: storing it would only pile copies of one state up.
      if (std::equal(step, step + dim, from)) return Grow::kBlocked;
    } else {
      std::copy(target, target + dim, step);
    }
    // A point's free segment touches no obstacle, so its end is free too: the state
    // test would only repeat part of the segment's.
    if (!(bare_point || world.state_free(body, step, clearance)) ||
        !world.motion_free(body, from, step, clearance))
      return Grow::kBlocked;
    return outcome;
  };
  if (world.motion_free(body, start, goal, clearance)) return joined_directly(start, goal, dim);
  const auto nearest = [dim](Tree& tree, bool, const double* target) {
    return dim == 2 ? tree.nearest_planar(target) : tree.grid().nearest(target);
  };
  return connect_trees(world, dim, rho, start, goal, seed, max_states, poll, nearest, step_toward);
}

RrtConnectResult rrt_connect(const PlanarWorld& world, const Body& body, const MotionModel& model,
                             const double* start, const double* goal,
                             const std::array<std::uint64_t, 4>& seed, int max_states, double range,
                             const std::function<void()>& poll, double clearance) {
  if (model.kind == MotionModel::kHolonomic)
    return rrt_connect(world, body, start, goal, seed, max_states, range, poll, clearance);
  check_arguments(max_states, range);
  const double rho = body.rho;
  // The start's tree steps forward along the steering from its state to the target;
  // the goal's tree backward, to the state `range` before its own on the steering from
  // the target to it, so that each new state drives to its parent.
  const auto step_toward = [&](bool backward, const double* near, const double* target,
                               double* step) {
    const Steering steering =
        backward ? steer(model, rho, target, near) : steer(model, rho, near, target);
    Grow outcome = Grow::kReached;
    if (steering.length > range) {
      if (backward)
        steering_pose(target, steering, rho, steering.length - range, step);
      else
        steering_pose(near, steering, rho, range, step);
      outcome = Grow::kAdvanced;
      if (std::equal(step, step + 3, near)) return Grow::kBlocked;
    } else {
      std::copy(target, target + 3, step);
    }
    const bool free = backward ? world.motion_free(body, model, step, near, clearance)
                               : world.motion_free(body, model, near, step, clearance);
    return free ? outcome : Grow::kBlocked;
  };
  // The SE(2) metric only approximates how far a car must drive (a state just beside
  // the target may need a whole loop to reach it): of the few nearest by that metric,
  // the one with the shortest steering (toward the target, or from it for the goal's
  // tree) is grown from; ties go to the nearer by the metric.
  std::vector<int> candidates;
  const auto nearest = [&](Tree& tree, bool backward, const double* target) {
    const PoseGrid& grid = tree.grid();
    grid.k_nearest(target, kRrtSteeringCandidates, candidates);
    int best = candidates.front();
    double best_length = std::numeric_limits<double>::infinity();
    for (const int i : candidates) {
      const double length = backward ? steer(model, rho, target, grid.state(i)).length
                                     : steer(model, rho, grid.state(i), target).length;
      if (length < best_length) {
        best_length = length;
        best = i;
      }
    }
    return best;
  };
  if (world.motion_free(body, model, start, goal, clearance))
    return joined_directly(start, goal, 3);
  return connect_trees(world, 3, model.neighbor_rho(body.rho), start, goal, seed, max_states, poll,
                       nearest, step_toward);
}

}  // namespace brimquell
