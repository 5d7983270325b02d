// build_seeded_roadmap: a probabilistic roadmap over a PlanarWorld drawn from its own
// seeded engine, so that the same world, arguments and seed give the same roadmap, bit
// for bit, on every run and machine.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "core/graph/roadmap.hpp"
#include "core/limits.hpp"
#include "core/motion/steering.hpp"
#include "core/robot/body.hpp"
#include "core/world/planar_world.hpp"

namespace brimquell {

// xoshiro256**: a small, fast generator whose output is fixed by its definition (no
// implementation-defined step anywhere), turned into doubles by an exact conversion.
class SeededEngine {
 public:
  // An all-zero state would stay zero forever; it is replaced by a fixed non-zero one.
  explicit SeededEngine(const std::array<std::uint64_t, 4>& state) noexcept;

  std::uint64_t next() noexcept;
  // A double in [0, 1): the top 53 bits of one output times 2^-53, exact.
  double unit() noexcept { return static_cast<double>(next() >> 11) * 0x1p-53; }
  // lo + unit() * (hi - lo), one multiplication then one addition.
  double uniform(double lo, double hi) noexcept { return lo + unit() * (hi - lo); }

 private:
  std::array<std::uint64_t, 4> s_;
};

// Decides between two batches of a build whether it may end there: called with the
// roadmap as built so far (its states, each with its edges to the states added before
// it; the rows recorded at the far ends are completed when the build ends) and the
// count of states in it. True ends the build with those states: the roadmap is then
// the one a build of that many states gives, bit for bit (a seeded build's first m
// states and their edges do not depend on how many come after them).
using StopRule = std::function<bool(const Roadmap&, int)>;

// Draws `n_states` distinct free points in the world's bounds (x then y, rejection
// against the obstacles; a point already stored is drawn again) and adds each in turn:
// the first alone, every later one with the free edges to its k nearest stored states
// (nearest first, squared-length costs), recorded at both ends. `between_batches`,
// when set, runs with the count of states added so far before every `batch_size`
// states and once at the end; it may throw to abandon the build. `stop`, when set, runs
// after it before every batch but the first, and may end the build early (StopRule). The thread's
// interruption check (interruption.hpp) runs before every state (for the builds of a
// body below, before every motion test too); a TimeLimitException it throws leaves
// with the count of states built as its done().
// Throws std::invalid_argument for n_states < 0, k < 1 or batch_size < 1, and
// std::runtime_error when kMaxTriesInARow draws in a row find no new free point.
Roadmap build_seeded_roadmap(const PlanarWorld& world, int n_states, int k,
                             const std::array<std::uint64_t, 4>& seed, int batch_size,
                             const std::function<void(int)>& between_batches = {},
                             const StopRule& stop = {});

// The same for a robot's body: for a point exactly the build above; for a disc the
// points drawn the same way but free for the disc, edges by the capsule test, costs
// squared lengths; for a footprint poses (x, y, then theta uniform in [-pi, pi) from
// the same engine), neighbours by the SE(2) metric (PoseGrid), edges certified by
// PlanarWorld::footprint_motion_free, costs squared SE(2) distances.
// With `clearance` > 0 every state and edge keeps that clearance (PlanarWorld's tests
// with it); for a point the states are then drawn as a disc's are.
Roadmap build_seeded_roadmap(const PlanarWorld& world, const Body& body, int n_states, int k,
                             const std::array<std::uint64_t, 4>& seed, int batch_size,
                             const std::function<void(int)>& between_batches = {},
                             double clearance = 0.0, const StopRule& stop = {});

// The same for a robot moving by `model`: a holonomic model is exactly the build above.
// With any other, the states are poses for every body, drawn as a footprint's are (x,
// y, then theta) and free for the body; neighbours are the k nearest by the SE(2)
// metric with model.neighbor_rho(body.rho) (PoseGrid), edges are the model's
// certified motions (PlanarWorld::motion_free) and cost the squared steering length.
// A symmetric model checks each edge once and records it at both ends at one cost. An
// asymmetric one checks q -> s and s -> q: the row for s in q's list holds the cost of
// q -> s and the row for q in s's list that of s -> q, +infinity for a blocked way;
// no rows when both are blocked. A car model's steering may throw. `clearance` as above.
Roadmap build_seeded_roadmap(const PlanarWorld& world, const Body& body, const MotionModel& model,
                             int n_states, int k, const std::array<std::uint64_t, 4>& seed,
                             int batch_size, const std::function<void(int)>& between_batches = {},
                             double clearance = 0.0, const StopRule& stop = {});

}  // namespace brimquell
