// Cheapest path between two states of a roadmap.
#pragma once

#include "core/graph/roadmap.hpp"

namespace brimquell {

// The cheapest path from `start` to `goal` by summed edge costs, one state per row,
// start first; 0 x 0 when the goal cannot be reached (or is not stored). start == goal
// gives the single row start, stored or not. Among equal-cost routes the first
// predecessor found stays. Throws BadStateSizeException when start or goal differs in
// length from a known state size, MissingStartException when a start that differs from
// goal is not stored, and std::invalid_argument when the search meets a negative edge
// cost. An edge whose cost is NaN is never taken.
StateMatrix dijkstra(const Roadmap& roadmap, const Eigen::Ref<const State>& start,
                     const Eigen::Ref<const State>& goal);

}  // namespace brimquell
