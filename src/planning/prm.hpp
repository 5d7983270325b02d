// build_prm: grows a probabilistic roadmap from a search space.
#pragma once

#include <functional>

#include "planning/search_space.hpp"
#include "roadmap/roadmap.hpp"

namespace brimquell {

// Growth passes in a row that may accept no edge before build_prm gives up. A pass
// accepts no edge only when every one of its samples finds all of its k nearest states
// blocked; a build that still connects now and then resets the run at its next edge,
// so only a world in which (almost) no edge can ever be accepted reaches this bound.
inline constexpr int kMaxPassesWithoutEdge = 1000;

// Draws `batch_size` seeds as isolated vertices, then runs growth passes of
// `batch_size` samples, each connected to the free edges among its k nearest stored
// states, until the count of seeds plus accepted edges reaches `target_count` (a pass
// is never cut short; once the target is reached, each remaining sample takes at most
// its first free edge). `between_passes`, when set, runs before every growth pass and
// may throw to abandon the build.
// Throws std::invalid_argument for a space with state_dim < 1, or for k or batch_size
// below 1 when target_count > batch_size (such a build could never end), and
// std::runtime_error after kMaxPassesWithoutEdge passes in a row without an edge.
Roadmap build_prm(int target_count, int batch_size, int k, const SearchSpace& space,
                  const std::function<void()>& between_passes = {});

}  // namespace brimquell
